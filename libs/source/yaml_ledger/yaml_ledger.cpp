/*
 * Reads a YAML ledger in three ways: the whole document, only the records that an edit changed, or
 * one item picked by key. The partial readers take values already parsed and return an empty
 * optional where their shortcut does not apply, which is distinct from an error. All three settle
 * the mapping from the source spec first and leave the record rules to the validation functions.
 * In a cross-checked build the partial results are compared with a whole parse. Secret screens are
 * remembered by source text in the command's shared reads.
 */
#include "source/yaml_ledger/yaml_ledger.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/yaml/document_reads.hpp"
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
  // Conflicts and other errors without a diagnostic pass through unchanged, as they have no
  // location to improve.
  const core::SourceDiagnostic* found = error.details<core::SourceDiagnostic>();
  if (error.kind != core::ErrorKind::InvalidSource || !found) return error;
  core::SourceDiagnostic d = *found;
  d.location.locator = snapshot.locator;
  if (d.location.pointer) {
    std::vector<std::string> segments;
    std::string_view p = *d.location.pointer;
    // Splits at every slash, so "/work_items/0/depends_on/0" gives "", "work_items", "0",
    // "depends_on", "0". The empty first segment brings back the leading slash when the parts are
    // joined.
    for (size_t from = 0;;) {
      size_t slash = p.find('/', from);
      segments.emplace_back(
          p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    // Segment 3 is the field's name, so a pointer at the record itself, with three segments, has
    // nothing to rename.
    if (segments.size() >= 4 && segments[1] == "work_items") {
      // The map holds plain names, so the segment is unescaped for the lookup and the replacement
      // escaped again. With depends_on mapped to "after", the pointer above becomes
      // "/work_items/0/after/0".
      std::string field = yaml::unescape_pointer_segment(segments[3]);
      auto mapped = mapping.field_map.find(field);
      if (mapped != mapping.field_map.end()) {
        segments[3] = core::text::escape_pointer_segment(mapped->second);
        std::string joined;
        for (size_t i = 0; i < segments.size(); ++i) joined += (i ? "/" : "") + segments[i];
        d.location.pointer = std::move(joined);
      }
    }
    // Has to follow the renaming: the place is looked up in the author's text, where only the
    // source's spelling exists. If it is not found, the diagnostic goes out without a line.
    if (!d.location.line) {
      if (auto at = yaml::locate_record_pointer(text, *d.location.pointer)) {
        d.location.line = at->line;
        d.location.column = at->column;
      }
    }
  }
  return Error::invalid_source(std::move(d));
}

// Whether two documents hold the same members but work_items, each with the same value.
bool same_but_work_items(const core::Json& a, const core::Json& b) {
  // Both values must be objects, which the caller checks first; get_ref throws for other types.
  const auto& x = a.get_ref<const core::Json::object_t&>();
  const auto& y = b.get_ref<const core::Json::object_t&>();
  if (x.size() != y.size()) return false;
  // Walking in step works because both maps keep their keys sorted: with equal sizes, the first
  // differing name shows a member added or removed. work_items must still be present in both,
  // though its value is not compared.
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    if (i->first != "work_items" && !core::json::json_equal(i->second, j->second)) return false;
  }
  return true;
}

// The records of `after` that differ from, or are missing in, `before`, and the keys of the records
// of `before` that they replace or that went: a keyed map's records paired by key, a list's by
// place.
void pair_records(const core::Json& before_items, const std::vector<RecordEntry>& before,
                  const std::vector<RecordEntry>& after, std::vector<RecordEntry>& changed,
                  std::vector<std::string>& replaced) {
  auto differs = [](const RecordEntry& b, const RecordEntry& a) {
    return b.key != a.key || !core::json::json_equal(*b.value, *a.value);
  };
  // A list record's pointer holds its index, so a record that moved has to be read again even if
  // its text is the same. From [A, B] to [X, A, B], all three are changed and A and B are
  // replaced. A key may thus be in both lists, so a user of the result drops the replaced keys
  // before adding the changed records.
  if (before_items.is_array()) {
    for (size_t i = 0; i < after.size(); ++i) {
      if (i < before.size() && !differs(before[i], after[i])) continue;
      if (i < before.size()) replaced.push_back(before[i].key);
      changed.push_back(after[i]);
    }
    // Runs only if the list became shorter; the records past the new end have no partner and just
    // go.
    for (size_t i = after.size(); i < before.size(); ++i) replaced.push_back(before[i].key);
    return;
  }
  // Both in key order, as the value's maps keep them.
  size_t i = 0;
  // A merge of two sorted sequences. With keys a, c before and b, c after: a is smaller than b, so
  // it went; b has no partner, so it is new; c meets c and counts only if its value differs.
  for (const RecordEntry& a : after) {
    for (; i < before.size() && before[i].key < a.key; ++i) replaced.push_back(before[i].key);
    if (i < before.size() && before[i].key == a.key) {
      if (differs(before[i], a)) {
        replaced.push_back(before[i].key);
        changed.push_back(a);
      }
      ++i;
      continue;
    }
    changed.push_back(a);
  }
  // Whatever is left sorts after the last new key, so it was removed.
  for (; i < before.size(); ++i) replaced.push_back(before[i].key);
}

// A work item and the edges it declares, in their order, as JSON: the ids a parse draws afresh
// (an item the store holds no id for, and every edge) left out.
core::Json item_view(const core::Catalog& catalog, const core::WorkItem& item,
                     const projection::ProjectionContext& context) {
  core::Json view = core::codec::to_json(item);
  // An id the store already holds must come out the same in both parses, so it stays in the
  // comparison.
  if (!context.object_ids.contains({core::EntityKind::WorkItem, item.meta.external_key})) view.erase("id");
  core::Json edges = core::Json::array();
  for (const core::Edge& edge : catalog.edges) {
    if (edge.from_key != item.meta.external_key) continue;
    core::Json e = core::codec::to_json(edge);
    e.erase("id");
    edges.push_back(std::move(e));
  }
  view["declared_edges"] = std::move(edges);
  return view;
}

// The whole parse of the edited value beside the changed records read alone: the version before
// with the changed records in place of those they replace must be what the whole parse reads.
void cross_check_changed(const locator::SourceSnapshot& after, const core::Json& before,
                         const core::Json& after_value, const projection::ProjectionContext& context,
                         const mapping::LedgerMapping& mapping, const ChangedWorkItems& changed) {
  constexpr std::string_view kPath = "the changed work items of an edited ledger";
  // The earlier value is read under the later snapshot on purpose, so that details taken from the
  // snapshot do not make unchanged items look different.
  auto whole_before = validate_ledger_value(after, context, mapping, false, before);
  auto whole_after = validate_screened_ledger_document(after, context, mapping, false, after_value);
  // Both results are dereferenced further down, so these failure calls must not return.
  if (!whole_before) core::cross_check_failed(kPath, "the version before does not read as a ledger");
  if (!whole_after) core::cross_check_failed(kPath, "the whole parse refuses: " + whole_after.error().text);
  std::map<std::string, core::Json> expected;
  for (const core::WorkItem& item : whole_before->work_items)
    expected[item.meta.external_key] = item_view(*whole_before, item, context);
  // Erasing comes first: a record edited in place has its key in both replaced and changed, and
  // emplace would otherwise report it as standing twice.
  for (const std::string& key : changed.replaced) expected.erase(key);
  for (const core::WorkItem& item : changed.changed.work_items)
    if (!expected.emplace(item.meta.external_key, item_view(changed.changed, item, context)).second)
      core::cross_check_failed(kPath, "a changed record's key stands twice: " + item.meta.external_key);
  std::map<std::string, core::Json> whole;
  for (const core::WorkItem& item : whole_after->work_items)
    whole[item.meta.external_key] = item_view(*whole_after, item, context);
  if (expected.size() != whole.size())
    core::cross_check_failed(kPath, "the whole parse reads another number of work items");
  // With the counts equal, finding each key of the whole parse among the expected ones is enough
  // to show that neither side has an extra item.
  for (const auto& [key, view] : whole) {
    auto found = expected.find(key);
    if (found == expected.end() || !core::json::json_equal(found->second, view))
      core::cross_check_failed(kPath, "work item " + key + " reads otherwise in the whole parse");
  }
}

// The value's secret screen (screen_ledger_value), made once for the texts the command's reads hold:
// a value they found clean is not screened again, but in a cross-checked build, which holds the screen
// to what it found.
core::Status screen_value_once(yaml::DocumentReads* reads, std::string_view text, const core::Json& value) {
  // The mark is looked up by text, so value has to be what that text parses to. Without shared
  // reads the screen runs each time.
  const bool screened = reads && reads->value_screened(text);
  if (screened && !core::kCrossCheck) return {};
  core::Status status = screen_ledger_value(value);
  if (screened && !status)
    core::cross_check_failed("a ledger value screened clean before", "its screen refuses it now");
  // Only a success is remembered, so a refused value is screened again and refused again at the
  // next call.
  if (status && reads) reads->mark_value_screened(text);
  return status;
}

}  // namespace

// Validates just the records that differ between two values of a ledger and lists the keys they
// take the place of. An empty optional means that the edit or the ledger is outside what this
// shortcut handles; an error means that the source or its spec is refused. The size, domain and
// mapping checks come first, so they fail the same way as in parse_yaml_ledger.
core::Result<std::optional<ChangedWorkItems>> parse_changed_work_items(
    const locator::SourceSnapshot& after, const core::Json& before, const core::Json& after_value,
    const projection::ProjectionContext& context, const manifest::SourceSpec& spec) {
  using Changed = std::optional<ChangedWorkItems>;
  if (after.bytes.size() > kYamlReadCap)
    return core::fail(
        Error::invalid_input("source exceeds " + std::to_string(kYamlReadCap) + " byte read cap"));
  if (spec.domain != "ledger")
    return core::fail(Error::invalid_input("yaml-ledger-v1 requires the ledger domain"));
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  // validate_work_item_entries takes only records of a document without field renames. A status
  // map is no obstacle, as it changes values and not field names.
  if (spec.adapter != "yaml-ledger-v1" || after.review || !mapping.field_map.empty()) return Changed{};
  // The order matters: text_of_screened relies on the snapshot having been screened. Its text is
  // not needed here, only its UTF-8 check.
  KIV_TRY(locator::screen_snapshot(after));
  KIV_TRY(text_of_screened(after));
  // Screens the whole later value, not just the changed records, and does so before the shortcut
  // can be declined below.
  KIV_TRY(screen_value_once(context.reads, after.bytes, after_value));
  // If a goal, a milestone or another section changed as well, the work items alone would not
  // describe the edit.
  if (!before.is_object() || !after_value.is_object() || !same_but_work_items(before, after_value))
    return Changed{};
  const auto before_items = before.find("work_items");
  const auto after_items = after_value.find("work_items");
  // Going from a list to a keyed map changes how records are paired and what their pointers look
  // like, so both sides must have the same shape. A null collection is not handled here either.
  if (before_items == before.end() || after_items == after_value.end() ||
      before_items->type() != after_items->type() || !(before_items->is_array() || before_items->is_object()))
    return Changed{};
  // The entries point into before and after_value, and so do the copies in changed; both values
  // must stay alive and unmodified until the validation is done.
  KIV_TRY_ASSIGN(std::vector<RecordEntry> was, read_ledger_collection(before, "work_items"));
  KIV_TRY_ASSIGN(std::vector<RecordEntry> now, read_ledger_collection(after_value, "work_items"));
  std::vector<RecordEntry> changed;
  ChangedWorkItems out;
  pair_records(*before_items, was, now, changed, out.replaced);
  KIV_TRY_ASSIGN(out.changed, validate_work_item_entries(after, context, mapping, changed));
  if constexpr (core::kCrossCheck) cross_check_changed(after, before, after_value, context, mapping, out);
  return Changed{std::move(out)};
}

// Reads the one work item with the given key from a value already parsed. A key that is not in the
// ledger gives an empty optional, as does a kind of ledger the shortcut does not take, so a caller
// can't tell the two apart.
core::Result<std::optional<core::Catalog>> parse_projected_work_item(
    const locator::SourceSnapshot& snapshot, const core::Json& value,
    const projection::ProjectionContext& context, const manifest::SourceSpec& spec, std::string_view key) {
  using Read = std::optional<core::Catalog>;
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  if (spec.adapter != "yaml-ledger-v1" || snapshot.review || !mapping.field_map.empty()) return Read{};
  // Settles the identities of the whole collection, so a broken or duplicate key in another record
  // still refuses the read.
  KIV_TRY_ASSIGN(std::vector<RecordEntry> entries, read_ledger_collection(value, "work_items"));
  for (const RecordEntry& entry : entries) {
    if (entry.key != key) continue;
    // The entry keeps its pointer from the full collection, so a problem in the fifth list record
    // is still reported under /work_items/4.
    KIV_TRY_ASSIGN(core::Catalog read, validate_work_item_entries(snapshot, context, mapping, {entry}));
    if constexpr (core::kCrossCheck) {
      auto whole = validate_ledger_value(snapshot, context, mapping, false, value);
      if (!whole)
        core::cross_check_failed("a projected ledger's one work item", "the whole parse refuses it");
      const core::WorkItem* found = nullptr;
      for (const core::WorkItem& item : whole->work_items)
        if (item.meta.external_key == key) found = &item;
      if (!found || !core::json::json_equal(item_view(*whole, *found, context),
                                            item_view(read, read.work_items.front(), context)))
        core::cross_check_failed("a projected ledger's one work item", "the whole parse reads it otherwise");
    }
    return Read{std::move(read)};
  }
  return Read{};
}

// Goes from bytes to a Catalog: size and spec checks, snapshot screen, UTF-8 check, YAML read,
// then validation. The cheap checks come before any parsing, and a source of exactly kYamlReadCap
// bytes is still accepted.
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

  // Storage for the value, handed to read_value; it must outlive the reference declared next.
  std::optional<yaml::DocumentReads::Value> own;
  const yaml::DocumentReads::Value& document = yaml::read_value(context.reads, text, own);
  if (!document) {
    // A syntax error has no parsed value and therefore no pointer, so the locator and position are
    // filled in here and repaired is not used.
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
  // A review's check is made each time; the secret screen of a value once for the command's reads.
  auto catalog = [&]() -> core::Result<core::Catalog> {
    if (snapshot.review)
      return validate_screened_ledger_document(snapshot, context, mapping, workstream_ledger, *document);
    // Must come before the validation, which leaves out the secret screen and expects a value
    // already found free of secrets.
    KIV_TRY(screen_value_once(context.reads, text, *document));
    return validate_ledger_value(snapshot, context, mapping, workstream_ledger, *document);
  }();
  if (!catalog) return core::fail(repaired(std::move(catalog).error(), snapshot, text, mapping));
  return catalog;
}

}  // namespace kiv::source::yaml_ledger
