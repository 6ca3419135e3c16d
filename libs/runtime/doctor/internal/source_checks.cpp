/*
 * Runs two passes over one project. The first resolves each manifest mapping to its locations and
 * compares those that resolve with the indexed rows; the second looks for active rows that no
 * mapping selected. They share the set of selected (domain, locator) pairs and the set of mapping
 * keys that failed, so the second pass is meaningful only after the first has finished. A problem
 * with one mapping or location becomes a finding and the walk goes on, while a failed listing or
 * an unknown adapter ends the check with an error.
 */
#include "runtime/doctor/internal/source_checks.hpp"

#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::doctor::internal {
namespace {

using LocationKey = std::pair<std::string, std::string>;  // (domain, locator)

// Shared by three failures: resolving a mapping, checking one location and reading its snapshot.
// The first two name the mapping key as their subject, the last one the source.
constexpr std::string_view kSourceAccessFailed = "source_access_failed";

// The location's locator text as the indexer registers it.
core::Result<std::string> checked_locator(const std::filesystem::path& root,
                                          const source::manifest::Manifest& manifest,
                                          const source::manifest::SourceSpec& spec,
                                          const source::locator::SourceLocator& location) {
  // The directory adapter's locator is resolved with the manifest and the spec; for every other
  // adapter the location alone decides.
  if (spec.adapter == "markdown-directory-v1")
    return source::decisions::resolve_directory_source(root, manifest, spec, location);
  return source::locator::check_source_location(location);
}

// The mapping key the indexer stored on a source row, if it stored one.
std::optional<std::string> stored_mapping_key(const store::sources::Source& source) {
  // A config that is no object, or holds no string under the key, gives nullopt, which the caller
  // treats as a row it cannot tie to a mapping.
  if (!source.config.is_object()) return std::nullopt;
  const auto it = source.config.find("mapping_key");
  if (it == source.config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

core::Status check_source_mappings(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::filesystem::path& root,
                                   const source::manifest::Manifest& manifest, DoctorReport& report) {
  KIV_TRY_ASSIGN(const std::vector<store::sources::Source> active,
                 store::sources::list_active_sources(store, project_id));
  // The values point into `active`, which is const and outlives the map. If two rows shared a key,
  // emplace would keep the first.
  std::map<LocationKey, const store::sources::Source*> indexed;
  for (const store::sources::Source& source : active)
    indexed.emplace(LocationKey{source.domain, source.locator}, &source);
  std::set<LocationKey> selected;
  std::set<std::string> failed_keys;
  const bool minimal = manifest.project.context_profile == source::manifest::ContextProfile::Minimal;
  source::locator::SnapshotReader reader(root);

  for (const source::manifest::SourceSpec& spec : manifest.sources) {
    const std::string mapping_key = source::indexer::source_mapping_key(spec);
    KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                   source::adapters::adapter_for_id(spec.adapter));
    auto locations = adapter->resolve_locations(root, manifest, spec);
    if (!locations) {
      add_finding(report, kSourceAccessFailed, kError, "source_mapping", mapping_key,
                  error_message(locations.error()));
      failed_keys.insert(mapping_key);
      continue;
    }
    const core::Json config = source::indexer::mapping_config(spec, minimal);
    for (const source::locator::SourceLocator& location : *locations) {
      auto locator = checked_locator(root, manifest, spec, location);
      if (!locator) {
        add_finding(report, kSourceAccessFailed, kError, "source_mapping", mapping_key,
                    error_message(locator.error()));
        // One bad location marks its whole mapping as failed. Its locator is unknown, so the last
        // loop could not tell which stored row it stands for and might call that row deselected.
        failed_keys.insert(mapping_key);
        continue;
      }
      // The insertion both records the location and detects a conflict. If two mappings of domain
      // "decisions" reach the same locator, the first is compared and the second gets only the
      // conflict finding; the same locator under another domain is a different key.
      if (!selected.emplace(spec.domain, *locator).second) {
        add_finding(report, "source_mapping_conflict", kError, "source", *locator,
                    std::string(kMappingConflictMessage));
        continue;
      }
      const auto found = indexed.find(LocationKey{spec.domain, *locator});
      const store::sources::Source* source = found == indexed.end() ? nullptr : found->second;
      if (source == nullptr) {
        add_finding(report, "source_not_indexed", kWarning, "source", *locator,
                    std::string(kNotIndexedMessage));
      } else if (!core::json::json_equal(source->config, config) || source->role != spec.role ||
                 source->adapter != spec.adapter) {
        add_finding(report, "source_configuration_changed", kWarning, "source", source->id,
                    std::string(kConfigurationChangedMessage));
      }
      // The read is tried for a location without an indexed row too, so an unreadable new file
      // yields both the not-indexed warning and an access error, the latter naming the locator for
      // want of an id.
      auto snapshot = reader.load(location, adapter->read_cap());
      if (!snapshot) {
        add_finding(report, kSourceAccessFailed, kError, "source", source ? source->id : *locator,
                    error_message(snapshot.error()));
        continue;
      }
      ++report.sources_checked;
      // Independent of the configuration check above: one source can get both findings.
      if (source != nullptr && snapshot->fingerprint != source->fingerprint)
        add_finding(report, "source_fingerprint_changed", kWarning, "source", source->id,
                    fingerprint_changed_message(snapshot->fingerprint, source->fingerprint));
    }
  }

  for (const store::sources::Source& source : active) {
    if (selected.contains(LocationKey{source.domain, source.locator})) continue;
    // A mapping that could not be inventoried says nothing about its sources.
    const std::optional<std::string> key = stored_mapping_key(source);
    // A row without a stored mapping key cannot be matched to a failure, so it is reported even
    // when some mapping failed.
    if (key && failed_keys.contains(*key)) continue;
    add_finding(report, "source_no_longer_selected", kWarning, "source", source.id,
                std::string(kNoLongerSelectedMessage));
  }
  return {};
}

}  // namespace kiv::runtime::doctor::internal
