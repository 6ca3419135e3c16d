#include "source/yaml_ledger/yaml_ledger.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/yaml/record_edits.hpp"
#include "source/yaml_ledger/ledger_validation.hpp"

namespace kiv::source::yaml_ledger {
namespace {

using core::Error;

// The diagnostic as the author sees the file: the snapshot's locator, a work
// item field named as the source spells it, and the place of the node the
// pointer names when the validator gave no line.
Error repaired(Error error, const locator::SourceSnapshot& snapshot, std::string_view text,
               const mapping::LedgerMapping& mapping) {
  const core::SourceDiagnostic* found = error.details<core::SourceDiagnostic>();
  if (error.kind != core::ErrorKind::InvalidSource || !found) return error;
  core::SourceDiagnostic d = *found;
  d.location.locator = snapshot.locator;
  if (d.location.pointer) {
    std::vector<std::string> segments;
    std::string_view p = *d.location.pointer;
    for (size_t from = 0;;) {
      size_t slash = p.find('/', from);
      segments.emplace_back(
          p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    if (segments.size() >= 4 && segments[1] == "work_items") {
      std::string field = yaml::unescape_pointer_segment(segments[3]);
      auto mapped = mapping.field_map.find(field);
      if (mapped != mapping.field_map.end()) {
        segments[3] = core::text::escape_pointer_segment(mapped->second);
        std::string joined;
        for (size_t i = 0; i < segments.size(); ++i) joined += (i ? "/" : "") + segments[i];
        d.location.pointer = std::move(joined);
      }
    }
    if (!d.location.line) {
      if (auto at = yaml::locate_record_pointer(text, *d.location.pointer)) {
        d.location.line = at->line;
        d.location.column = at->column;
      }
    }
  }
  return Error::invalid_source(std::move(d));
}

}  // namespace

core::Result<core::Catalog> parse_yaml_ledger(const locator::SourceSnapshot& snapshot,
                                              const projection::ProjectionContext& context,
                                              const manifest::SourceSpec& spec) {
  if (snapshot.bytes.size() > kYamlReadCap)
    return core::fail(
        Error::invalid_input("source exceeds " + std::to_string(kYamlReadCap) + " byte read cap"));
  if (spec.domain != "ledger")
    return core::fail(Error::invalid_input("yaml-ledger-v1 requires the ledger domain"));
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  bool workstream_ledger = spec.adapter == "yaml-workstream-ledger-v1";
  KIV_TRY(locator::screen_snapshot(snapshot));
  KIV_TRY_ASSIGN(std::string_view text, text_of_screened(snapshot));

  auto document = core::yaml::read_yaml_document(text);
  if (!document) {
    core::SourceDiagnostic d;
    d.message = "invalid YAML ledger document";
    d.location.locator = snapshot.locator;
    d.rule = "yaml.syntax";
    d.repair =
        "Check indentation, matching brackets and quotes at this location; quote text containing ': ' or use "
        "a block scalar (|).";
    if (document.error().position) {
      d.location.line = document.error().position->line;
      d.location.column = document.error().position->column;
    }
    return core::fail(Error::invalid_source(std::move(d)));
  }
  auto catalog = validate_screened_ledger_document(snapshot, context, mapping, workstream_ledger, *document);
  if (!catalog) return core::fail(repaired(std::move(catalog).error(), snapshot, text, mapping));
  return catalog;
}

}  // namespace kiv::source::yaml_ledger
