/*
 * Prepares a new draft record for a YAML or Markdown ledger and returns the source snapshots
 * before and after it. create_work_record checks the requested fields, loads the ledger,
 * translates names and the draft status through the source's mapping, and hands over to the
 * builder for the adapter. Each builder makes the new text, screens it for secrets, and parses it
 * again with the ledger's own reader to confirm a draft under the key. The YAML path also compares
 * the whole document before and after the insertion.
 */
#include "source/yaml_create/work_creation.hpp"

#include <algorithm>
#include <array>

#include "core/secrets/rejection.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/editing/registered_source.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/markdown_ledger/markdown_ledger.hpp"
#include "source/yaml/document_reads.hpp"
#include "source/yaml/record_insertion.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace kiv::source::yaml_create {
namespace {

using core::Error;
using core::Json;

// The only names a caller may set. status, id and title are absent, so a request cannot choose a
// status or override the key. Keep the array size equal to the number of names: spare elements
// would be empty strings, and an empty field name would then be accepted. kUnbounded repeats the
// list in its message.
constexpr std::array<std::string_view, 11> kCreationFields = {
    "summary", "goal",     "acceptance", "next_action", "kind",     "paths",
    "tags",    "priority", "depends_on", "owner",       "milestone"};

constexpr std::string_view kUnbounded =
    "creation fields must be bounded source facts: summary, goal, acceptance, next_action, kind, paths, "
    "tags, "
    "priority, depends_on, owner, milestone; status remains draft";

core::Status check_request(const CreationFields& fields) {
  Json object = Json::object();
  for (const auto& [name, value] : fields) object[name] = value;
  // The size is that of the compact JSON object, names and punctuation included, under the
  // canonical names and not the mapped ones. Exactly 65536 bytes still pass.
  if (core::json::compact_size(object) > kMaxCreationFieldsBytes)
    return std::unexpected(Error::invalid_input(std::string(kUnbounded)));
  // One unknown name refuses the whole request; nothing is dropped silently. The match is exact,
  // so "Summary" is unknown.
  for (const auto& [name, value] : fields)
    if (std::find(kCreationFields.begin(), kCreationFields.end(), name) == kCreationFields.end())
      return std::unexpected(Error::invalid_input(std::string(kUnbounded)));
  // Runs before the ledger is loaded, so a request refused here never reaches the source. The
  // builders screen the finished text again.
  return core::secrets::reject_secret_value(object);
}

projection::ProjectionContext context_of(const CreationSource& source, yaml::DocumentReads* reads = nullptr) {
  // A null reads is what the Markdown path passes; the YAML path lends its own, so the ledger
  // reader can use the same document reads.
  return {.source = source.row, .object_ids = {}, .reads = reads};
}

core::Result<PreparedCreation> create_markdown(const CreationSource& source,
                                               const editing::LoadedSource& loaded, std::string path,
                                               std::string_view key, std::string_view title,
                                               const CreationFields& fields, Json record) {
  // text is a view into the loaded snapshot, which must outlive its use here.
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(loaded.snapshot));
  KIV_TRY_ASSIGN(std::string created, editing::create_markdown_task(text, loaded.spec, key, title));
  // The task is first created with key and title alone, then found again by its key and edited.
  // The edit takes the canonical field names, unlike the YAML path, which writes the mapped pairs.
  if (!fields.empty()) {
    Json changes = Json::object();
    for (const auto& [name, value] : fields) changes[name] = value;
    KIV_TRY_ASSIGN(created, editing::edit_markdown_task(created, loaded.spec, key, changes));
  }
  KIV_TRY(editing::reject_secret_edit_text(created, editing::kMarkdownEditCap));
  auto after = editing::after_snapshot(loaded.snapshot, std::move(created));
  KIV_TRY_ASSIGN(auto catalog,
                 markdown_ledger::parse_markdown_ledger(after, context_of(source), loaded.spec));
  // Key and draft status must meet in the same item; a draft under another key does not count.
  bool draft =
      std::any_of(catalog.work_items.begin(), catalog.work_items.end(), [&](const core::WorkItem& w) {
        return w.meta.external_key == key && w.status == core::WorkStatus::Draft;
      });
  if (!draft) return std::unexpected(Error::mutation_unsupported("new Markdown work must remain draft"));
  return PreparedCreation{std::move(path), loaded.snapshot, std::move(after), std::move(record)};
}

// Whether `after` is `before` with `record` added to its work items: at the end of a list, or
// under `key` in a keyed map. Compared where the values stand; nothing is copied.
bool adds_only(const Json& after, const Json& before, std::string_view key, const Json& record) {
  // Both values must be objects, since get_ref throws on another type; create_yaml checks this
  // before the call. With equal sizes and the names compared in step, no top-level entry can
  // appear, vanish or be renamed.
  const auto& x = after.get_ref<const Json::object_t&>();
  const auto& y = before.get_ref<const Json::object_t&>();
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    if (i->first != "work_items") {
      if (!core::json::json_equal(i->second, j->second)) return false;
      continue;
    }
    const Json& now = i->second;
    const Json& was = j->second;
    // A list must stay a list and a map a map, with exactly one more entry. This also makes
    // now.back() below valid when the old list was empty.
    if (now.type() != was.type() || now.size() != was.size() + 1) return false;
    if (was.is_array()) {
      for (size_t n = 0; n < was.size(); ++n)
        if (!core::json::json_equal(now[n], was[n])) return false;
      if (!core::json::json_equal(now.back(), record)) return false;
      continue;
    }
    const auto& added = now.get_ref<const Json::object_t&>();
    const auto& kept = was.get_ref<const Json::object_t&>();
    // Walks both maps in key order and steps over the new key. With old keys a and m and new key
    // K, the new map gives K, a, m: K is compared with the record, then a and m with their old
    // values. If the key is missing, the extra entry finds no partner and the result is false.
    auto k = kept.begin();
    for (const auto& [name, value] : added) {
      if (name == key) {
        if (!core::json::json_equal(value, record)) return false;
        continue;
      }
      if (k == kept.end() || k->first != name || !core::json::json_equal(value, k->second)) return false;
      ++k;
    }
    if (k != kept.end()) return false;
  }
  return true;
}

core::Result<PreparedCreation> create_yaml(const CreationSource& source, const editing::LoadedSource& loaded,
                                           std::string path, std::string_view key,
                                           const yaml::RecordFields& pairs, Json record,
                                           yaml::DocumentReads& reads) {
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(loaded.snapshot));
  const yaml::DocumentReads::Value& read = reads.value(text);
  if (!read) return std::unexpected(Error::invalid_input("invalid YAML ledger"));
  // before points into reads and is used again after the new text has been read through the same
  // object, so reads must keep earlier values in place.
  const Json& before = *read;
  // The type is tested before find, and again below before items is compared or followed, so a
  // document that is a list or a scalar ends in the refusal.
  auto items = before.is_object() ? before.find("work_items") : before.end();
  if (!before.is_object() || items == before.end() || !(items->is_array() || items->is_object()))
    return std::unexpected(Error::mutation_unsupported("work_items requires an explicit list or keyed map"));
  // Only a keyed map can be checked by name here. In a list the key is a field of each record, so
  // a duplicate there is left to the count after parsing.
  if (items->is_object() && items->contains(std::string(key)))
    return std::unexpected(Error::source_conflict("new task key already exists"));
  const core::Result<yaml::YamlDocument>& index = reads.index(text);
  if (!index) return core::fail(index.error());
  KIV_TRY_ASSIGN(std::string created, yaml::insert_ledger_record(*index, text, key, pairs));
  // Screens the complete new text, not just the inserted part, before it is parsed again.
  KIV_TRY(editing::reject_secret_edit_text(created, editing::kYamlEditCap));
  const yaml::DocumentReads::Value& reread = reads.value(created);
  if (!reread)
    return std::unexpected(Error::mutation_unsupported("new record cannot preserve this YAML shape"));
  // Compares parsed values, so layout may differ but facts may not. The record must also read back
  // equal to what was asked for, which catches a value that changed type on the way.
  if (!reread->is_object() || !adds_only(*reread, before, key, record))
    return std::unexpected(Error::mutation_unsupported("creation changed facts outside the new record"));
  auto after = editing::after_snapshot(loaded.snapshot, std::move(created));
  KIV_TRY_ASSIGN(auto catalog,
                 yaml_ledger::parse_yaml_ledger(after, context_of(source, &reads), loaded.spec));
  auto with_key = [&](const core::WorkItem& w) { return w.meta.external_key == key; };
  // Exactly one is required: none means the reader did not take the record up under this key, two
  // that a list already held it. The find_if below therefore always finds an item.
  if (std::count_if(catalog.work_items.begin(), catalog.work_items.end(), with_key) != 1)
    return std::unexpected(Error::source_conflict("new task must have exactly one source identity"));
  auto created_item = std::find_if(catalog.work_items.begin(), catalog.work_items.end(), with_key);
  // A status map such as {"draft":"ready"} makes the ledger reader report the new record as ready,
  // which is why the parsed status is tested and not the written word.
  if (created_item->status != core::WorkStatus::Draft)
    return std::unexpected(
        Error::mutation_unsupported("the source maps draft to an executable state; configure one unambiguous "
                                    "draft spelling before creation"));
  return PreparedCreation{std::move(path), loaded.snapshot, std::move(after), std::move(record)};
}

}  // namespace

core::Result<yaml::RecordFields> draft_record_pairs(const mapping::LedgerMapping& mapping,
                                                    std::string_view key, std::string_view title) {
  // Uses the source's own word for draft: with the status map {"idea":"draft"} the record gets
  // "idea". These three pairs come first, and pairs is an ordered list, so they lead the written
  // record.
  KIV_TRY_ASSIGN(Json draft, mapping::resolve_status_spelling(mapping, "status", Json("draft"), Json()));
  return yaml::RecordFields{{mapping::mapped_field_name(mapping, "id"), Json(std::string(key))},
                            {mapping::mapped_field_name(mapping, "title"), Json(std::string(title))},
                            {mapping::mapped_field_name(mapping, "status"), std::move(draft)}};
}

core::Result<PreparedCreation> create_work_record(std::string_view project_root, const CreationSource& source,
                                                  std::string_view key, std::string_view title,
                                                  const CreationFields& fields,
                                                  const editing::SourceLoader& load,
                                                  yaml::DocumentReads* reads) {
  KIV_TRY(check_request(fields));
  KIV_TRY_ASSIGN(editing::LoadedSource loaded,
                 editing::load_writable_ledger(project_root, source, load,
                                               {.unsuitable = "new work requires a registered YAML ledger",
                                                .stale = "refresh the ledger before creating work",
                                                .git = "Git sources remain read-only",
                                                .runtime = "runtime files cannot be task sources",
                                                .changed = "ledger changed before preparing new work"}));
  KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(loaded.spec.adapter, loaded.spec.options));

  KIV_TRY_ASSIGN(yaml::RecordFields pairs, draft_record_pairs(mapping, key, title));
  // CreationFields is a std::map, so fields follow in byte order of their canonical names,
  // whatever order the caller gave: summary before tags, even if summary is written as "about".
  for (const auto& [name, value] : fields) {
    KIV_TRY_ASSIGN(Json written, mapping::resolve_status_spelling(mapping, name, value, Json()));
    pairs.emplace_back(mapping::mapped_field_name(mapping, name), std::move(written));
  }
  // The same pairs feed the inserted text and this object, so adds_only compares the document with
  // exactly what was to be written.
  Json record = Json::object();
  for (const auto& [name, value] : pairs) record[name] = value;

  if (source.adapter == "markdown-ledger-v1")
    return create_markdown(source, loaded, *loaded.file_path, key, title, fields, std::move(record));
  // Stands in when the caller gives no reads and lives only for this call; a caller that passes
  // its own can share parsed documents with other work.
  yaml::DocumentReads own;
  return create_yaml(source, loaded, *loaded.file_path, key, pairs, std::move(record), reads ? *reads : own);
}

core::Result<PreparedCreation> create_work_record(std::string_view project_root,
                                                  const store::records::Source& source, std::string_view key,
                                                  std::string_view title, const CreationFields& fields,
                                                  yaml::DocumentReads* reads) {
  // Only converts the stored source and supplies its loader; all checks happen in the other
  // overload.
  return create_work_record(project_root, editing::registered_source(source), key, title, fields,
                            editing::proposal_source_loader(std::filesystem::path(project_root), source),
                            reads);
}

}  // namespace kiv::source::yaml_create
