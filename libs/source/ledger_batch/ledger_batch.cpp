/*
 * Prepares a batch of edits to one ledger wholly in memory, and gives the operations their JSON
 * form. prepare_ledger_batch loads the source once, then takes the operations in order: it reads
 * the records from the running text, finds the one the key names, edits the text and makes the
 * result the running snapshot for the next operation. Imports take a longer way through
 * run_import, which creates a draft and parses again before setting its fields. The first error
 * returns at once and drops the work done so far. One DocumentReads serves all steps.
 */
#include "source/ledger_batch/ledger_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "source/access/batch_fields.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/editing/registered_source.hpp"
#include "source/ledger_batch/record_fields.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/yaml/record_insertion.hpp"
#include "source/yaml_create/work_creation.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace kiv::core::codec {

// A ledger record's field map: a JSON object of field names to any value.
struct AsFieldMap {};
// The member is a plain Json; the tag changes only how it is read. The three readers fill a map
// first, while writing hands the value straight to the plain codec.
template <>
struct Codec<Json, AsFieldMap> {
  using Map = std::map<std::string, Json>;
  // Starting from an object makes an empty map come out as {}, so callers can go through its items
  // without a special case.
  static Json object_of(Map&& map) {
    Json object = Json::object();
    for (auto& [key, value] : map) object[key] = std::move(value);
    return object;
  }
  // Read as a map of values, so that a key given twice keeps its later value.
  static Result<Json> read(const Json& v) {
    KIV_TRY_ASSIGN(Map map, (Codec<Map, Plain>::read(v)));
    return object_of(std::move(map));
  }
  // `out` is assigned only after the map has been read, so a failed read leaves it as it was.
  static Status read_from_text(json::TextReader& in, Json& out) {
    Map map;
    KIV_TRY((Codec<Map, Plain>::read_from_text(in, map)));
    out = object_of(std::move(map));
    return {};
  }
  static Status read_buffered(json::BufferedValue& held, Json& out) {
    Map map;
    KIV_TRY((Codec<Map, Plain>::read_buffered(held, map)));
    out = object_of(std::move(map));
    return {};
  }
  static Json to_json(const Json& v) { return v; }
  static void write_text(const Json& v, std::string& out, const TextStyle& st) {
    Codec<Json, Plain>::write_text(v, out, st);
  }
};

namespace ledger_batch_codec = source::ledger_batch;
KIV_RECORD_LAYOUT(ledger_batch_codec::FieldsOperation, .name = "Fields",
                  .fields = {field<&R::target>(), field<&R::fields, AsFieldMap>()});
// An import may leave out `fields`, which then stays the empty object of the struct.
KIV_RECORD_LAYOUT(ledger_batch_codec::ImportOperation, .name = "Import",
                  .fields = {field<&R::external_key>(), field<&R::title>(),
                             field<&R::fields, AsFieldMap>().defaulted(), field<&R::duplicate>()});
KIV_RECORD_LAYOUT(ledger_batch_codec::ArchiveOperation, .name = "Archive",
                  .fields = {field<&R::target>(), field<&R::archived>()});
// The names follow the order of the variant's alternatives; keep the two in step.
KIV_TAGGED_LAYOUT(ledger_batch_codec::LedgerBatchOperation, .tag = "operation",
                  .variants = {"fields", "import", "archive"});

}  // namespace kiv::core::codec

namespace kiv::source::ledger_batch {
namespace {

using core::Error;
using core::Json;

// The view points into the operation, which must outlive it. Since imports and the other kinds
// yield the same sort of key, an import and an archive of one record collide in the batch's
// uniqueness check.
std::string_view operation_key(const LedgerBatchOperation& operation) {
  return std::visit(
      [](const auto& op) -> std::string_view {
        // A further alternative falls into the else branch, and fails to compile if it has no
        // `target`.
        if constexpr (std::is_same_v<std::decay_t<decltype(op)>, ImportOperation>)
          return op.external_key;
        else
          return op.target;
      },
      operation.value);
}

// The limit counts bytes, not characters: 512 pass and 513 fail.
bool is_stable_key(std::string_view key) {
  if (core::text::is_blank(key) || key.size() > kMaxOperationKeyBytes) return false;
  for (size_t i = 0; i < key.size();) {
    size_t length = 1;
    char32_t c = core::text::decode_utf8(key, i, &length);
    // Control characters are tested as code points, not bytes: U+0085 is refused, but U+00C5,
    // encoded as C3 85, passes although its second byte lies in the range.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // Advances by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += std::max<size_t>(length, 1);
  }
  return true;
}

// What the steps of one batch share. It holds references only, so the loaded source and the reads
// must outlive it.
struct Running {
  const editing::RegisteredSource& source;
  const std::map<projection::ObjectKey, std::string>& known_ids;
  const manifest::SourceSpec& spec;
  const adapters::SourceAdapter& adapter;
  yaml::DocumentReads& reads;

  core::Result<core::Catalog> parse(const locator::SourceSnapshot& snapshot) const {
    return adapter.parse(snapshot, {.source = source.row, .object_ids = known_ids, .reads = &reads}, spec);
  }
};

// The result points into `catalog` and is valid only while that catalog lives unchanged; null
// means no match. With `draft_only`, a record that has the key but another status is passed over.
const core::WorkItem* find_work_item(const core::Catalog& catalog, std::string_view key, bool draft_only) {
  for (const auto& item : catalog.work_items)
    if (item.meta.external_key == key && (!draft_only || item.status == core::WorkStatus::Draft))
      return &item;
  return nullptr;
}

RecordFieldValues field_values(const Json& fields) {
  RecordFieldValues values;
  for (const auto& [name, value] : fields.items()) values[name] = value;
  return values;
}

// Whether a named field of `fields` is missing from, or differs in, the existing record's value.
core::Result<bool> fields_differ(const Running& run, const locator::SourceSnapshot& snapshot,
                                 const core::WorkItem& record, const Json& fields) {
  KIV_TRY_ASSIGN(Json current, read_record_value(snapshot, run.spec, record, &run.reads));
  // Markdown values are compared as read; for other adapters the ledger mapping first turns the
  // stored record into the form that the operation's field names refer to.
  if (run.spec.adapter != kMarkdownLedgerAdapter) {
    KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(run.spec.adapter, run.spec.options));
    KIV_TRY_ASSIGN(current, mapping::record_to_value(mapping, current));
  }
  // Only the named fields count: further fields in the record are ignored, and empty `fields`
  // never differ. A record with priority high differs from {"priority":"low"}.
  for (const auto& [name, value] : fields.items()) {
    auto it = current.is_object() ? current.find(name) : current.end();
    if (!current.is_object() || it == current.end() || !core::json::json_equal(*it, value)) return true;
  }
  return false;
}

// `skipped` is needed because a skipped import and an edit without effect both return the text
// unchanged.
struct Step {
  std::string text;
  bool skipped = false;
};

// The records of `running` an operation on `key` reads: of the version the store projected, the
// record alone; otherwise the whole text's.
core::Result<core::Catalog> current_records(const Running& run, const editing::LoadedSource& loaded,
                                            const locator::SourceSnapshot& running, std::string_view key) {
  // The stored projection describes the loaded text, so the shortcut ends once an operation has
  // changed the bytes; later operations then parse the whole text.
  const bool projected = run.source.freshness == core::SourceFreshness::Fresh &&
                         running.fingerprint == run.source.fingerprint &&
                         running.bytes == loaded.snapshot.bytes;
  if (projected && run.source.adapter == "yaml-ledger-v1") {
    // The shortcut does not go through run.parse, so the text is screened here; a failure ends the
    // batch rather than falling through.
    KIV_TRY(locator::screen_snapshot(running));
    const yaml::DocumentReads::Value& value = run.reads.value(running.bytes);
    if (value) {
      auto alone = yaml_ledger::parse_projected_work_item(
          running, *value, {.source = run.source.row, .object_ids = run.known_ids, .reads = &run.reads},
          run.spec, key);
      // If the lone record cannot be parsed or is not found, its error is dropped and the full
      // parse below decides.
      if (alone && *alone) return std::move(**alone);
    }
  }
  return run.parse(running);
}

// `current` is the record already holding the key, or null when the key is free. An existing
// record leads to an exact skip or a conflict, never to an edit.
core::Result<Step> run_import(const Running& run, const locator::SourceSnapshot& snapshot,
                              const core::WorkItem* current, const ImportOperation& op) {
  KIV_TRY(access::check_batch_fields(op.fields));
  // A title in `fields` is refused even when it equals op.title, since the field edit at the end
  // would write it a second time.
  if (core::text::is_blank(op.title) || op.fields.contains("title"))
    return std::unexpected(Error::invalid_input("import requires a nonempty title declared once"));
  if (current) {
    // All four conditions must hold. A record with the same title but status ready is a conflict
    // even under skip_exact.
    bool exact_draft = op.duplicate == DuplicatePolicy::SkipExact &&
                       current->status == core::WorkStatus::Draft && !current->archived &&
                       current->title == op.title;
    if (!exact_draft)
      return std::unexpected(
          Error::source_conflict(fmt::format("import key {} already exists", op.external_key)));
    KIV_TRY_ASSIGN(bool differ, fields_differ(run, snapshot, *current, op.fields));
    if (differ)
      return std::unexpected(Error::source_conflict("skip_exact import fields differ from existing draft"));
    KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
    return Step{std::string(text), true};
  }
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  std::string created;
  // The new record starts with key and title only; the remaining fields follow once it can be read
  // back.
  if (run.spec.adapter == kMarkdownLedgerAdapter) {
    KIV_TRY_ASSIGN(created, editing::create_markdown_task(text, run.spec, op.external_key, op.title));
  } else {
    KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(run.spec.adapter, run.spec.options));
    KIV_TRY_ASSIGN(auto pairs, yaml_create::draft_record_pairs(mapping, op.external_key, op.title));
    KIV_TRY_ASSIGN(created, yaml::insert_ledger_record(text, op.external_key, pairs));
  }
  auto with_record = editing::after_snapshot(snapshot, std::move(created));
  // apply_record_fields needs a parsed record of the very text it edits, and the draft exists only
  // in the new text.
  KIV_TRY_ASSIGN(auto catalog, run.parse(with_record));
  // Looks for a draft only, so a created record that reads back with another status ends the
  // import.
  const core::WorkItem* draft = find_work_item(catalog, op.external_key, true);
  if (!draft) return std::unexpected(Error::mutation_unsupported("import must preserve draft status"));
  KIV_TRY_ASSIGN(std::string edited,
                 apply_record_fields(with_record, run.spec, *draft, field_values(op.fields), &run.reads));
  return Step{std::move(edited), false};
}

}  // namespace

core::Result<PreparedLedgerBatch> prepare_ledger_batch(
    std::string_view project_root, const editing::RegisteredSource& source,
    const std::vector<LedgerBatchOperation>& operations,
    const std::map<projection::ObjectKey, std::string>& known_ids, const editing::SourceLoader& load,
    yaml::DocumentReads* reads) {
  // Checked before loading, so an empty or oversized batch never calls `load`.
  if (operations.empty() || operations.size() > kMaxBatchOperations)
    return std::unexpected(Error::invalid_input("batch requires 1..100 operations"));
  KIV_TRY_ASSIGN(editing::LoadedSource loaded,
                 editing::load_writable_ledger(project_root, source, load,
                                               {.unsuitable = "batch requires a writable registered ledger",
                                                .stale = "refresh ledger before a batch",
                                                .git = "Git sources are read-only",
                                                .runtime = "runtime files cannot be ledgers",
                                                .changed = "ledger changed before batch preflight"}));
  KIV_TRY_ASSIGN(const adapters::SourceAdapter* adapter, adapters::adapter_for_id(source.adapter));
  KIV_TRY_ASSIGN(size_t cap, adapters::adapter_read_cap(source.adapter));
  // Stands in when the caller passes no reads; declared before `run`, which keeps a reference to
  // it.
  yaml::DocumentReads own;
  Running run{source, known_ids, loaded.spec, *adapter, reads ? *reads : own};

  PreparedLedgerBatch batch;
  batch.path = *loaded.file_path;
  batch.spec = loaded.spec;
  batch.before = loaded.snapshot;
  locator::SourceSnapshot running = loaded.snapshot;
  std::set<std::string, std::less<>> seen;
  for (const auto& operation : operations) {
    std::string_view key = operation_key(operation);
    // A key may occur once per batch, whatever the kind of operation: fields on "a" followed by an
    // archive of "a" is refused.
    if (!is_stable_key(key) || !seen.emplace(key).second)
      return std::unexpected(Error::invalid_input(
          "batch requires unique nonempty stable keys; combine fields for the same target"));
    // Read anew in each round, because an earlier step may have changed the text. `current` points
    // into this catalog, so it has to live until the step is done.
    KIV_TRY_ASSIGN(core::Catalog catalog, current_records(run, loaded, running, key));
    const core::WorkItem* current = find_work_item(catalog, key, false);

    Step step;
    if (const auto* fields = std::get_if<FieldsOperation>(&operation.value)) {
      KIV_TRY(access::check_batch_fields(fields->fields));
      if (!current) return std::unexpected(Error::not_found(std::string(key)));
      KIV_TRY_ASSIGN(step.text, apply_record_fields(running, loaded.spec, *current,
                                                    field_values(fields->fields), &run.reads));
    } else if (const auto* import = std::get_if<ImportOperation>(&operation.value)) {
      KIV_TRY_ASSIGN(step, run_import(run, running, current, *import));
    } else {
      const auto& archive = std::get<ArchiveOperation>(operation.value);
      if (!current) return std::unexpected(Error::not_found(std::string(key)));
      // The flag already has the wanted value, so the text stays and the id is not listed among
      // the archive changes.
      if (current->archived == archive.archived) {
        KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(running));
        step.text = std::string(text);
      } else {
        batch.archive_changes.push_back(current->meta.id);
        KIV_TRY_ASSIGN(step.text, apply_record_fields(running, loaded.spec, *current,
                                                      {{"archived", archive.archived}}, &run.reads));
      }
    }
    KIV_TRY(editing::reject_secret_edit_text(step.text, cap));
    // `skipped` comes first, as its text also equals the running text and would read as
    // "no_change". This must precede the assignment to `running`, which replaces the text compared
    // against and moves step.text away.
    std::string status = step.skipped                 ? "skipped_exact"
                         : step.text == running.bytes ? "no_change"
                                                      : "changed";
    batch.outcomes.push_back({std::string(key), std::move(status)});
    running = editing::after_snapshot(loaded.snapshot, std::move(step.text));
  }
  // The steps may have read single records only; this parses the whole final text, so an edit that
  // leaves the ledger unreadable fails the batch. It has to run before `running` is moved out.
  KIV_TRY_ASSIGN(batch.parsed, run.parse(running));
  batch.after = std::move(running);
  return batch;
}

core::Result<PreparedLedgerBatch> prepare_ledger_batch(
    std::string_view project_root, const store::records::Source& source,
    const std::vector<LedgerBatchOperation>& operations,
    const std::map<projection::ObjectKey, std::string>& known_ids, yaml::DocumentReads* reads) {
  // Only the source row and the loader differ from the other overload, so the checks and steps are
  // the same.
  return prepare_ledger_batch(project_root, editing::registered_source(source), operations, known_ids,
                              editing::proposal_source_loader(std::filesystem::path(project_root), source),
                              reads);
}

}  // namespace kiv::source::ledger_batch
