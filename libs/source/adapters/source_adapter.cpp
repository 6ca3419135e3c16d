/*
 * Resolves an adapter id to one row of a fixed table and carries out the calls that behave the
 * same for every row. A caller looks up the row, resolves a spec to locations, parses a snapshot
 * into a catalog, then hands both to project, which screens the snapshot before the caller's store
 * function runs. Locating and parsing go through the row's function pointers, while write and
 * apply refuse for every id.
 */
#include "source/adapters/source_adapter.hpp"

#include <string>

#include "source/adapters/section_adapters.hpp"
#include "source/decisions/decision_documents.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/markdown/sections.hpp"
#include "source/markdown_ledger/markdown_ledger.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace kiv::source::adapters {
namespace {

// Rows have static storage, so the pointers adapter_for_id hands out stay valid for the whole run
// and callers do not own them. The two YAML rows differ in nothing but their id, and the directory
// row is the one that lists its files instead of resolving a single locator.
constexpr SourceAdapter kAdapters[] = {
    {"yaml-ledger-v1", &resolve_file_location, &yaml_ledger::parse_yaml_ledger, yaml_ledger::kYamlReadCap,
     "yaml"},
    {"yaml-workstream-ledger-v1", &resolve_file_location, &yaml_ledger::parse_yaml_ledger,
     yaml_ledger::kYamlReadCap, "yaml"},
    {"markdown-ledger-v1", &resolve_file_location, &markdown_ledger::parse_markdown_ledger,
     markdown::kMarkdownReadCap, "markdown"},
    {"markdown-heading-v1", &resolve_file_location, &parse_heading_source, markdown::kMarkdownReadCap,
     "markdown"},
    {"markdown-rules-v1", &resolve_file_location, &parse_rules_source, markdown::kMarkdownReadCap,
     "markdown"},
    {"markdown-directory-v1", &decisions::list_decision_files, &decisions::parse_decision_documents,
     markdown::kMarkdownReadCap, "markdown"},
};

}  // namespace

std::string SourceAdapter::location_key(const locator::SourceLocator& location) const {
  // The qualifier is needed: a bare location_key would find this member again and recurse without
  // end.
  return adapters::location_key(location);
}

core::Status SourceAdapter::project(const StoreProjection& store, const locator::SourceSnapshot& snapshot,
                                    const core::Catalog& catalog) const {
  return project_snapshot(store, snapshot, catalog);
}

core::Status SourceAdapter::write(const SourceChangeRequest&) const {
  return core::fail(core::Error::mutation_unsupported(std::string(id_) + " is read-only"));
}

core::Status SourceAdapter::apply(const PreparedSourceChange&) const {
  return core::fail(core::Error::mutation_unsupported(std::string(id_) + " cannot apply source changes"));
}

core::Result<const SourceAdapter*> adapter_for_id(std::string_view id) {
  for (const SourceAdapter& a : kAdapters)
    if (a.id() == id) return &a;
  return core::fail(core::Error::unsupported_op("source adapter " + std::string(id)));
}

core::Result<size_t> adapter_read_cap(std::string_view id) {
  KIV_TRY_ASSIGN(const SourceAdapter* adapter, adapter_for_id(id));
  return adapter->read_cap();
}

core::Result<std::vector<locator::SourceLocator>> resolve_file_location(const std::filesystem::path& root,
                                                                        const manifest::Manifest& manifest,
                                                                        const manifest::SourceSpec& spec) {
  KIV_TRY_ASSIGN(locator::SourceLocator location, locator::parse_locator(root, manifest.project, spec));
  return std::vector<locator::SourceLocator>{std::move(location)};
}

std::string location_key(const locator::SourceLocator& location) {
  if (const auto* file = std::get_if<locator::FileLocator>(&location)) return file->path.string();
  // std::get throws std::bad_variant_access if the locator holds neither alternative, so a new
  // kind of locator needs its own branch here.
  return std::get<locator::GitLocator>(location).path;
}

core::Status project_snapshot(const StoreProjection& store, const locator::SourceSnapshot& snapshot,
                              const core::Catalog& catalog) {
  KIV_TRY(locator::screen_snapshot(snapshot));
  return store(snapshot.fingerprint, snapshot.review, catalog);
}

}  // namespace kiv::source::adapters
