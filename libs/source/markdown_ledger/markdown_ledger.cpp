/*
 * Builds a catalog from a Markdown ledger by way of the YAML ledger validation. The records read
 * from the text are normalised into work item objects, gathered in one synthetic document and
 * validated as a plain ledger. Along the way a stamp is kept for each record under its key, with
 * the metadata and the raw status that the synthetic document can't carry. After validation the
 * stamps are written back onto the items, edges and evidence. Items keep the order of the records,
 * which lets an error about an item index be traced to its line.
 */
#include "source/markdown_ledger/markdown_ledger.hpp"

#include <map>
#include <set>

#include "core/codec/record.hpp"
#include "core/text.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/yaml_ledger/ledger_validation.hpp"

namespace kiv::source::markdown_ledger {
namespace {

using core::Error;
using core::Json;
namespace records = markdown_records;

constexpr std::string_view kImportedSummary =
    "Imported from source-declared Markdown; completion evidence has not been inferred.";
// Fields whose text is split into a list. Neither `acceptance` nor `goal` is among them, as both
// have rules of their own below.
constexpr std::string_view kSplitLists[] = {"depends_on", "dependencies", "goals",
                                            "tags",       "paths",        "deliverables"};
// Fields for which an empty text counts as not given. `summary` is left out on purpose of the rule
// below: an empty summary stays a summary.
constexpr std::string_view kOptionalScalars[] = {
    "owner",    "priority",        "milestone",           "kind",         "blocker",       "score",
    "required", "required_for_v1", "ordinary_completion", "verification", "evidence_level"};

Json split_array(std::string_view text) {
  Json out = Json::array();
  for (std::string& piece : split_list_text(text)) out.push_back(std::move(piece));
  return out;
}

// What a record knows beyond its validated form: metadata with line and pointer, and the status
// text before it was mapped to a canonical name.
struct Stamp {
  core::ProjectionMeta meta;
  std::string raw_status;
};

// A diagnostic of the validation names a synthetic item by its index; the
// author finds it by the record's line in the Markdown file.
Error located(Error error, const locator::SourceSnapshot& snapshot,
              const std::vector<records::MarkdownRecord>& recs) {
  const core::SourceDiagnostic* found = error.details<core::SourceDiagnostic>();
  // Other kinds of error, and those without a source diagnostic, pass through unchanged.
  if (error.kind != core::ErrorKind::InvalidSource || !found) return error;
  core::SourceDiagnostic d = *found;
  d.location.locator = snapshot.locator;
  std::string_view prefix = "/work_items/";
  if (d.location.pointer && d.location.pointer->starts_with(prefix)) {
    std::string_view rest = std::string_view(*d.location.pointer).substr(prefix.size());
    size_t index = 0;
    size_t digits = 0;
    // Reads the index out of the pointer: `/work_items/1/score` gives 1, and so the line of the
    // second record. Stopping at 18 digits keeps the number within 64 bits; a longer run leaves a
    // digit where the end or a slash is required, and no line is set.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18)
      index = index * 10 + static_cast<size_t>(rest[digits++] - '0');
    if (digits > 0 && (digits == rest.size() || rest[digits] == '/') && index < recs.size())
      d.location.line = recs[index].line;
  }
  return Error::invalid_source(std::move(d));
}

}  // namespace

std::vector<std::string> split_list_text(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = core::text::trim(piece);
    if (!piece.empty() && piece != "-" && piece != "\u2014") out.emplace_back(piece);
  };
  size_t from = 0;
  for (size_t i = 0; i < text.size();) {
    // The full-width comma and semicolon take three bytes in UTF-8. Stepping by single bytes can't
    // match inside another character, because their first byte is no continuation byte.
    size_t width = 0;
    if (text[i] == ',' || text[i] == ';')
      width = 1;
    else if (text.substr(i, 3) == "\uFF0C" || text.substr(i, 3) == "\uFF1B")
      width = 3;
    if (width) {
      take(text.substr(from, i - from));
      i += width;
      from = i;
    } else {
      ++i;
    }
  }
  // The text after the last separator, or the whole text when there is none.
  take(text.substr(from));
  return out;
}

// Stops at the first failure, so a catalog comes back only when every record had a unique key and
// the whole document passed validation.
core::Result<core::Catalog> parse_markdown_ledger(const locator::SourceSnapshot& snapshot,
                                                  const projection::ProjectionContext& context,
                                                  const manifest::SourceSpec& spec) {
  if (spec.domain != "ledger")
    return core::fail(Error::invalid_input("Markdown ledger requires domain ledger"));
  KIV_TRY(locator::screen_snapshot(snapshot));
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  KIV_TRY_ASSIGN(std::string_view text, yaml_ledger::text_of_screened(snapshot));
  KIV_TRY_ASSIGN(std::vector<records::MarkdownRecord> recs, records::parse_markdown_records(text, mapping));

  std::map<std::string, Stamp> stamps;
  Json items = Json::array();
  for (const records::MarkdownRecord& record : recs) {
    KIV_TRY_ASSIGN(std::string key, records::markdown_record_key(record));
    // The key is the ID or, without one, derived from the title, so two records with the same
    // title and no IDs collide here.
    if (stamps.contains(key))
      return core::fail(Error::source_conflict("duplicate Markdown task ID/title; add explicit unique IDs"));
    Json item = record.fields;
    const Json* id = item.contains("id") ? &item["id"] : nullptr;
    // Must be settled before the key is written into `id` below; afterwards a derived key would
    // look like one the author wrote.
    bool explicit_id = id && id->is_string() && !core::text::is_blank(id->get_ref<const std::string&>());
    item["id"] = key;

    std::string status_text =
        item.contains("status") && item["status"].is_string() ? item["status"].get<std::string>() : "";
    core::WorkStatus status = records::interpret_markdown_status(status_text, mapping);
    // An unknown status keeps its own words, so the validation can name them in its warning.
    item["status"] =
        status == core::WorkStatus::Unknown ? status_text : std::string(core::codec::enum_name(status));

    // Text becomes a single criterion and is not split: `x, y` gives one entry. Empty text gives
    // an empty list.
    if (item.contains("acceptance") && item["acceptance"].is_string()) {
      std::string text_value = item["acceptance"].get<std::string>();
      item["acceptance"] = text_value.empty() ? Json::array() : Json::array({text_value});
    }
    // Only text is split. A value that was already read as a JSON array passes unchanged.
    for (std::string_view name : kSplitLists) {
      std::string n(name);
      if (item.contains(n) && item[n].is_string())
        item[n] = split_array(item[n].get_ref<const std::string&>());
    }
    // The goals written under `goal` replace whatever `goals` held.
    if (item.contains("goal") && item["goal"].is_string()) {
      item["goals"] = split_array(item["goal"].get_ref<const std::string&>());
      item.erase("goal");
    }
    for (std::string_view name : kOptionalScalars) {
      std::string n(name);
      if (item.contains(n) && item[n] == "") item.erase(n);
    }
    if (!item.contains("summary")) item["summary"] = std::string(kImportedSummary);

    std::optional<std::string> pointer;
    // Records without an ID of their own get no pointer, since their key stands nowhere in the
    // text.
    if (explicit_id) pointer = records::work_item_pointer(key);
    KIV_TRY_ASSIGN(core::ProjectionMeta meta,
                   projection::build_projection_meta(
                       context, core::EntityKind::WorkItem, key, snapshot.locator, snapshot.fingerprint,
                       std::move(pointer), projection::LineRange{record.line, record.line}));
    stamps.emplace(key, Stamp{std::move(meta), status_text});
    items.push_back(std::move(item));
  }

  // The validation sees the records as a plain YAML ledger without options would hold them.
  KIV_TRY_ASSIGN(mapping::LedgerMapping plain,
                 mapping::parse_ledger_mapping("yaml-ledger-v1", core::Json::object()));
  // Entering the new ids as known lets the validation give its objects the same ids, on which the
  // match of evidence by work item id below depends.
  projection::ProjectionContext known = context;
  for (const auto& [key, stamp] : stamps)
    known.object_ids[projection::ObjectKey{core::EntityKind::WorkItem, key}] = stamp.meta.id;

  Json document = Json::object();
  document["work_items"] = std::move(items);
  auto validated = yaml_ledger::validate_screened_ledger_document(snapshot, known, plain, false, document);
  if (!validated) return core::fail(located(std::move(validated).error(), snapshot, recs));
  core::Catalog catalog = std::move(*validated);

  // Points into `stamps`, which must not change from here on.
  std::map<std::string, const Stamp*> by_id;
  for (const auto& [key, stamp] : stamps) by_id.emplace(stamp.meta.id, &stamp);
  // Replaces the metadata from the synthetic document with that of the Markdown record. Edges take
  // the source of the item they start from, evidence that of its work item; whatever finds no
  // stamp keeps what the validation gave it.
  for (core::WorkItem& item : catalog.work_items) {
    auto stamp = stamps.find(item.meta.external_key);
    if (stamp == stamps.end()) continue;
    item.meta = stamp->second.meta;
    item.raw_status = stamp->second.raw_status;
  }
  for (core::Edge& edge : catalog.edges) {
    auto stamp = stamps.find(edge.from_key);
    if (stamp != stamps.end()) edge.source_ref = stamp->second.meta.source_ref;
  }
  for (core::Evidence& evidence : catalog.evidence) {
    auto stamp = evidence.work_item_id ? by_id.find(*evidence.work_item_id) : by_id.end();
    if (stamp != by_id.end()) evidence.source_ref = stamp->second->meta.source_ref;
  }
  return catalog;
}

}  // namespace kiv::source::markdown_ledger
