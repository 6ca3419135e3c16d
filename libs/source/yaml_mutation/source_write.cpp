/*
 * Turns a stored proposal to change one ledger record into a prepared write: the snapshots before
 * and after, and a plan holding their fingerprints, sizes and the hash of the target as it reads
 * once edited. prepare_yaml_mutation sends Markdown sources to prepare_markdown; both paths decode
 * the proposal, load the file through load_target, check the fields, edit the text and end in
 * with_plan. There edited_target_hash reads the edited text as a ledger again, so an edit that
 * loses the target is refused. The YAML path shares one DocumentReads between its steps, and
 * pointers into it are used throughout.
 */
#include "source/yaml_mutation/source_write.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/mutation/write_plan.hpp"
#include "core/secrets/rejection.hpp"
#include "core/ulid.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/access/utf8.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/editing/registered_source.hpp"
#include "source/ledger_batch/record_fields.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/yaml/document_reads.hpp"
#include "source/yaml/record_edits.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"
#include "source/yaml_mutation/editable_fields.hpp"

namespace kiv::source::yaml_mutation {
namespace {

using core::EntityKind;
using core::Error;
using core::Json;
using core::mutation::MutationPatch;

constexpr std::string_view kMarkdownAdapter = "markdown-ledger-v1";

// The names are also the members of the catalog's JSON form, which the cross check in
// locate_record looks up. Null means that the kind has no writer.
const char* collection_of(EntityKind kind) {
  switch (kind) {
    case EntityKind::Goal:
      return "goals";
    case EntityKind::Plan:
      return "plans";
    case EntityKind::WorkItem:
      return "work_items";
    case EntityKind::Evidence:
      return "evidence";
    case EntityKind::Rule:
    case EntityKind::Decision:
      break;
  }
  return nullptr;
}

// The text of a snapshot for a mutation read: under the cap, free of secrets, UTF-8. A reviewed
// snapshot also passes its review's check; for any other the plain secret check above is the
// whole screen, so it is not run a second time.
core::Result<std::string_view> checked_yaml_text(const locator::SourceSnapshot& snapshot,
                                                 yaml::DocumentReads& reads) {
  // The size comes first, so that an oversized text is refused before it is scanned. A text of
  // exactly the cap passes. The view returned at the end borrows the snapshot's bytes, so the
  // snapshot must outlive it.
  if (snapshot.bytes.size() > editing::kYamlEditCap)
    return std::unexpected(
        Error::invalid_input(fmt::format("source exceeds {} byte read cap", editing::kYamlEditCap)));
  KIV_TRY(reads.reject_secret_text(snapshot.bytes));
  if (snapshot.review) return locator::screened_text(snapshot);
  if (auto bad = access::utf8_error(snapshot.bytes))
    return std::unexpected(Error::invalid_input(fmt::format("source must be UTF-8: {}", *bad)));
  return std::string_view(snapshot.bytes);
}

// The pointer leads into `reads` and is good only while that keeps the value.
// prepare_yaml_mutation still uses the value before the edit after it has read the edited text
// through the same object, so a second read must not displace the first.
core::Result<const Json*> read_yaml_text(yaml::DocumentReads& reads, std::string_view text) {
  const yaml::DocumentReads::Value& read = reads.value(text);
  if (!read)
    return std::unexpected(Error::invalid_input(fmt::format("YAML mutation: {}", read.error().error.text)));
  return &*read;
}

}  // namespace

// Tries the cheaper way first, reading only the records that the edit changed, and otherwise
// parses the whole text. Both must give the same hash for the same target.
core::Result<std::string> edited_target_hash(const editing::RegisteredSource& source,
                                             const manifest::SourceSpec& spec,
                                             const locator::SourceSnapshot& before,
                                             const locator::SourceSnapshot& after, const KnownIds& known_ids,
                                             const MutationPatch& patch, yaml::DocumentReads* reads) {
  const auto& meta = patch.target.meta;
  // parse_changed_work_items requires that the store projected the version before from these same
  // options. That is taken to hold only when the source is fresh, its stored fingerprint is that
  // of `before`, and no review is attached.
  const bool projected = source.freshness == core::SourceFreshness::Fresh &&
                         before.fingerprint == source.fingerprint && !before.review;
  // Without `reads` both stay null, and the whole parse is used.
  const Json* was = reads ? reads->held_value(before.bytes) : nullptr;
  const Json* now = reads ? reads->held_value(after.bytes) : nullptr;
  if (patch.target.kind == EntityKind::WorkItem && projected && was && now) {
    auto changed = yaml_ledger::parse_changed_work_items(
        after, *was, *now, {.source = source.row, .object_ids = known_ids, .reads = reads}, spec);
    // The first test is for a refusal, the second for an answer of none. Either one falls through
    // to the whole parse below, so that a refusal shown to the user is in the whole parse's words.
    if (changed && *changed) {
      for (const core::WorkItem& item : (*changed)->changed.work_items) {
        // Id and external key must both match, as they must in rendered_target; if no changed item
        // does, the whole parse decides.
        if (item.meta.id != meta.id || item.meta.external_key != meta.external_key) continue;
        std::string hash = record_target_hash(core::codec::to_json(item));
        // In builds with the cross check on, the whole parse runs as well, and a different hash or
        // a missing target is reported as a failure of the shortcut.
        if constexpr (core::kCrossCheck) {
          auto whole = locate_record(source, spec, after, known_ids, patch, reads);
          if (!whole || whole->target_hash != hash)
            core::cross_check_failed("a mutation target read by the changed records",
                                     "the whole parse finds another target");
        }
        return hash;
      }
    }
  }
  KIV_TRY_ASSIGN(LocatedRecord located, locate_record(source, spec, after, known_ids, patch, reads));
  return std::move(located.target_hash);
}

namespace {

core::Result<editing::PreparedSourceWrite> with_plan(const editing::RegisteredSource& source,
                                                     const editing::LoadedSource& loaded,
                                                     const KnownIds& known_ids, const MutationPatch& patch,
                                                     locator::SourceSnapshot after,
                                                     yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(std::string target_hash,
                 edited_target_hash(source, loaded.spec, loaded.snapshot, after, known_ids, patch, reads));
  core::mutation::MutationWritePlan plan{.id = core::ulid::generate_now(),
                                         .before_fingerprint = loaded.snapshot.fingerprint,
                                         .after_fingerprint = after.fingerprint,
                                         .before_size = loaded.snapshot.bytes.size(),
                                         .after_size = after.bytes.size(),
                                         .target_after_hash = std::move(target_hash)};
  KIV_TRY(core::mutation::validate_write_plan(plan));
  // `after` is moved only here, since the hash and the plan above still read its bytes and
  // fingerprint. The file path can be dereferenced because load_target refuses a source without
  // one.
  return editing::PreparedSourceWrite{*loaded.file_path, loaded.snapshot, std::move(after), std::move(plan)};
}

// The checks every proposal write shares before its text is read.
core::Result<editing::LoadedSource> load_target(std::string_view project_root,
                                                const editing::SourceLoader& load,
                                                const core::mutation::MutationProposal& stored,
                                                std::string_view runtime_refusal,
                                                std::string_view changed_refusal) {
  // The path is tested before is_runtime_file dereferences it. The fingerprint must be the one the
  // proposal was made against: its changes were worked out from that text, so any other version is
  // a conflict, even if the target record itself is the same.
  KIV_TRY_ASSIGN(editing::LoadedSource loaded, load());
  if (!loaded.file_path) return std::unexpected(Error::mutation_unsupported("Git sources remain read-only"));
  KIV_TRY_ASSIGN(bool runtime, editing::is_runtime_file(project_root, *loaded.file_path));
  if (runtime) return std::unexpected(Error::mutation_unsupported(std::string(runtime_refusal)));
  if (loaded.snapshot.fingerprint != stored.base_fingerprint)
    return std::unexpected(Error::source_conflict(std::string(changed_refusal)));
  return loaded;
}

// Only the first refused field, in byte order, is named; one is enough to refuse the whole patch.
core::Status check_fields(const MutationPatch& patch) {
  if (auto field = first_disallowed_field(patch.changes, patch))
    return std::unexpected(
        Error::mutation_unsupported(fmt::format("field {} requires its domain action", *field)));
  return {};
}

// The pointer leads into `patch` and must not outlive it. Null means that the proposal completes
// nothing.
const core::completion::CompletionBinding* carried_completion(const MutationPatch& patch) {
  return patch.work_action && patch.work_action->completion ? &*patch.work_action->completion : nullptr;
}

// A completion proposal may only write what completing the record as it stands now requires: its
// evidence list with the bound locators appended, its verification metadata with the new level and
// the completed status. Anything else (an evidence entry dropped or moved, a verification field
// lost) was built from another version of the record. The builder's own refusals pass through.
core::Result<bool> completion_matches_record(const core::completion::CompletionBinding& completion,
                                             const Json& canonical_record, const Json& changes) {
  // False means that the changes differ from what is required, and each caller words that refusal
  // itself; an error comes from the builder.
  KIV_TRY_ASSIGN(Json required, core::completion::build_completion_patch(canonical_record, completion));
  return core::json::json_equal(required, changes);
}

core::Result<editing::PreparedSourceWrite> prepare_markdown(std::string_view project_root,
                                                            const editing::RegisteredSource& source,
                                                            const core::mutation::MutationProposal& stored,
                                                            const KnownIds& known_ids,
                                                            const editing::SourceLoader& load) {
  KIV_TRY_ASSIGN(MutationPatch patch, core::mutation::decode_bound_proposal(stored));
  if (patch.target.kind != EntityKind::WorkItem)
    return std::unexpected(Error::mutation_unsupported("Markdown ledger writer only edits work records"));
  const auto& meta = patch.target.meta;
  // The edit below finds its record by external key alone, so the pointer must be the one derived
  // from that key. Otherwise the proposal could name one record and the edit change another.
  if (!meta.source_ref.pointer ||
      *meta.source_ref.pointer != markdown_records::work_item_pointer(meta.external_key))
    return std::unexpected(Error::mutation_unsupported("Markdown record has no exact stable ID pointer"));
  KIV_TRY_ASSIGN(editing::LoadedSource loaded,
                 load_target(project_root, load, stored, "runtime files cannot be work sources",
                             "Markdown source changed before edit"));
  KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(loaded.spec.adapter, loaded.spec.options));
  KIV_TRY(check_fields(patch));
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(loaded.snapshot));
  KIV_TRY_ASSIGN(auto record, editing::find_markdown_record(text, loaded.spec, meta.external_key));
  // The fields found in Markdown already have canonical names, so they are compared directly,
  // while the YAML path must translate its record first.
  if (const auto* completion = carried_completion(patch)) {
    KIV_TRY_ASSIGN(bool preserved, completion_matches_record(*completion, record.fields, patch.changes));
    if (!preserved)
      return std::unexpected(Error::rule_violation("completion must preserve current verification fields"));
  }
  // A copy, because the status is replaced by the spelling this source uses, while the completion
  // check above and the target lookup later work from the patch as it was decoded.
  Json changes = patch.changes;
  if (auto status = changes.find("status"); status != changes.end()) {
    // The record holds canonical names; the spelling lookup reads the status under its source
    // name, so the current value is handed over under that name.
    Json current = Json::object();
    if (auto it = record.fields.find("status"); it != record.fields.end())
      current[mapping::mapped_field_name(mapping, "status")] = *it;
    KIV_TRY_ASSIGN(*status, mapping::resolve_status_spelling(mapping, "status", *status, current));
  }
  KIV_TRY_ASSIGN(std::string edited,
                 editing::edit_markdown_task(text, loaded.spec, meta.external_key, changes));
  KIV_TRY(editing::reject_secret_edit_text(edited, editing::kMarkdownEditCap));
  // No reads are passed on, so edited_target_hash always takes the whole parse for Markdown.
  return with_plan(source, loaded, known_ids, patch,
                   editing::after_snapshot(loaded.snapshot, std::move(edited)), nullptr);
}

// The JSON form of the catalog's record of `kind` whose id and external key are the target's.
std::optional<Json> rendered_target(const core::Catalog& catalog, EntityKind kind,
                                    const core::ProjectionMeta& meta) {
  // Goals, plans and work items all keep their identity under `meta`, so one lambda serves the
  // three. Evidence has id and external key on the record itself and needs its own loop below.
  auto find = [&](const auto& records) -> std::optional<Json> {
    for (const auto& record : records)
      if (record.meta.id == meta.id && record.meta.external_key == meta.external_key)
        return core::codec::to_json(record);
    return std::nullopt;
  };
  switch (kind) {
    case EntityKind::Goal:
      return find(catalog.goals);
    case EntityKind::Plan:
      return find(catalog.plans);
    case EntityKind::WorkItem:
      return find(catalog.work_items);
    case EntityKind::Evidence:
      for (const auto& record : catalog.evidence)
        if (record.id == meta.id && record.external_key == meta.external_key)
          return core::codec::to_json(record);
      return std::nullopt;
    case EntityKind::Rule:
    case EntityKind::Decision:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Returns a copy, since the value may live in `own`, which is gone once this function returns.
core::Result<Json> read_yaml_value(const locator::SourceSnapshot& snapshot, yaml::DocumentReads* reads) {
  yaml::DocumentReads own;
  KIV_TRY_ASSIGN(const Json* value, read_kept_yaml_value(snapshot, reads ? *reads : own));
  return *value;
}

core::Result<const Json*> read_kept_yaml_value(const locator::SourceSnapshot& snapshot,
                                               yaml::DocumentReads& reads) {
  KIV_TRY_ASSIGN(std::string_view text, checked_yaml_text(snapshot, reads));
  return read_yaml_text(reads, text);
}

// The hash leaves out source_ref and revision at the top level, so two forms of a record that
// differ only there, say revision 5 against 6, hash alike. The same members nested deeper still
// count.
std::string record_target_hash(const Json& record) {
  Json kept = record;
  if (kept.is_object()) {
    kept.erase("source_ref");
    kept.erase("revision");
  }
  return core::hash::sha256_hex(core::json::compact(kept));
}

core::Result<LocatedRecord> locate_record(const editing::RegisteredSource& source,
                                          const manifest::SourceSpec& spec,
                                          const locator::SourceSnapshot& snapshot, const KnownIds& known_ids,
                                          const MutationPatch& proposal, yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(const adapters::SourceAdapter* adapter, adapters::adapter_for_id(source.adapter));
  KIV_TRY_ASSIGN(
      core::Catalog catalog,
      adapter->parse(snapshot, {.source = source.row, .object_ids = known_ids, .reads = reads}, spec));
  const char* collection = collection_of(proposal.target.kind);
  if (!collection) return std::unexpected(Error::mutation_unsupported("this entity kind has no YAML writer"));
  const auto& meta = proposal.target.meta;
  // Only the target is rendered: the catalog's JSON form of a large ledger costs more than its parse.
  std::optional<Json> found = rendered_target(catalog, proposal.target.kind, meta);
  // The check renders the whole catalog, takes the first record with the same id and external key,
  // and compares it with the one rendered alone. Both being absent counts as agreement.
  if constexpr (core::kCrossCheck) {
    std::optional<Json> whole;
    const Json rendered = core::codec::to_json(catalog);
    for (const auto& record : rendered[collection])
      if (record.value("id", "") == meta.id && record.value("external_key", "") == meta.external_key) {
        whole = record;
        break;
      }
    if (whole.has_value() != found.has_value() || (whole && !core::json::json_equal(*whole, *found)))
      core::cross_check_failed("a mutation target rendered alone",
                               "the catalog's JSON form holds another record");
  }
  if (found) return LocatedRecord{std::move(catalog), record_target_hash(*found)};
  // The text parsed, but no record has both the id and the external key any more, so the target
  // was renamed, removed or given another identity.
  return std::unexpected(Error::source_conflict("source mutation changed the target identity"));
}

// Works out the record as it should become, writes only the differing fields into the text, then
// reads the result back and requires that nothing else has changed. The text edit is thus checked
// against the values, not relied upon.
core::Result<editing::PreparedSourceWrite> prepare_yaml_mutation(
    std::string_view project_root, const editing::RegisteredSource& source,
    const core::mutation::MutationProposal& stored, const KnownIds& known_ids,
    const editing::SourceLoader& load, yaml::DocumentReads* reads) {
  if (source.adapter == kMarkdownAdapter)
    return prepare_markdown(project_root, source, stored, known_ids, load);
  KIV_TRY_ASSIGN(MutationPatch patch, core::mutation::decode_bound_proposal(stored));
  // The workstream adapter is refused here too, although it reads YAML as well.
  if (source.adapter != "yaml-ledger-v1")
    return std::unexpected(Error::mutation_unsupported("this source adapter has no automatic writer"));
  const auto& pointer = patch.target.meta.source_ref.pointer;
  if (!pointer) return std::unexpected(Error::invalid_input("exact record pointer required"));
  KIV_TRY_ASSIGN(
      editing::LoadedSource loaded,
      load_target(project_root, load, stored, "runtime-owned files cannot be source mutation targets",
                  "source changed before preparing YAML mutation"));
  KIV_TRY(check_fields(patch));
  // `own` stands in when the caller passes no reads. It is declared at this level because the
  // value before the edit and the index are used from it until the function returns.
  yaml::DocumentReads own;
  yaml::DocumentReads& read = reads ? *reads : own;
  KIV_TRY_ASSIGN(std::string_view text, checked_yaml_text(loaded.snapshot, read));
  KIV_TRY_ASSIGN(const Json* before_value, read_yaml_text(read, text));
  const Json& before = *before_value;
  const bool work_item = patch.target.kind == EntityKind::WorkItem;
  mapping::LedgerMapping mapping;
  if (work_item) {
    // Only work items can have renamed fields; for other kinds the mapping stays at its default
    // and the names in the patch are used as they are.
    KIV_TRY_ASSIGN(mapping, mapping::parse_ledger_mapping(loaded.spec.adapter, loaded.spec.options));
  }
  if (const auto* completion = carried_completion(patch)) {
    const Json* current = ledger_batch::resolve_record_pointer(before, *pointer);
    if (!current) return std::unexpected(Error::mutation_unsupported("exact YAML record is missing"));
    // The file's record may use its own field names, while the patch and the completion builder
    // use canonical ones, so the record is translated before the two are compared.
    KIV_TRY_ASSIGN(Json canonical, mapping::record_to_value(mapping, *current));
    KIV_TRY_ASSIGN(bool preserved, completion_matches_record(*completion, canonical, patch.changes));
    if (!preserved)
      return std::unexpected(Error::invalid_input(
          "completion patch must preserve existing evidence and verification metadata exactly"));
  }

  const Json* before_record = ledger_batch::resolve_record_pointer(before, *pointer);
  if (!before_record || !before_record->is_object())
    return std::unexpected(Error::mutation_unsupported("the exact YAML record is not a mapping"));
  // Builds the target state under the file's own names. If title is mapped to name, the change
  // {"title": "New"} on {"id": "a", "name": "Old"} gives {"id": "a", "name": "New"}, and the edits
  // below hold only name.
  Json changed = *before_record;
  for (const auto& [name, value] : patch.changes.items()) {
    Json written = value;
    if (work_item) {
      // The status lookup gets the record before the edit, not the partly changed copy, so the
      // order of the changes cannot influence the spelling.
      KIV_TRY_ASSIGN(written, mapping::resolve_status_spelling(mapping, name, value, *before_record));
    }
    changed[work_item ? mapping::mapped_field_name(mapping, name) : name] = std::move(written);
  }
  // Compared as values and before any text is touched, so a proposal that repeats what the record
  // already says is refused, not written as an empty edit.
  if (core::json::json_equal(changed, *before_record))
    return std::unexpected(Error::invalid_input("proposal would not change its source record"));
  yaml::FieldEdits edits;
  // The loop above sets members but never removes one, so walking `changed` finds every
  // difference. Fields set to the value they already had drop out, and their text is left alone.
  for (const auto& [key, value] : changed.items()) {
    auto old = before_record->find(key);
    if (old == before_record->end() || !core::json::json_equal(*old, value)) edits[key] = value;
  }
  // The index describes positions in `text`, so the edits must be applied to that same text.
  const core::Result<yaml::YamlDocument>& index = read.index(text);
  if (!index) return core::fail(index.error());
  KIV_TRY_ASSIGN(std::string edited, yaml::apply_yaml_edits(*index, text, *pointer, edits));
  KIV_TRY(editing::reject_secret_edit_text(edited, editing::kYamlEditCap));
  auto after = editing::after_snapshot(loaded.snapshot, std::move(edited));
  // The guard above was the after text's secret check; it carries no review to check.
  if (auto bad = access::utf8_error(after.bytes))
    return std::unexpected(Error::invalid_input(fmt::format("source must be UTF-8: {}", *bad)));
  KIV_TRY_ASSIGN(const Json* reread, read_yaml_text(read, after.bytes));
  // The edited text must read as the document before with the one record changed.
  if (!ledger_batch::equals_with_replacement(*reread, before, *pointer, changed))
    return std::unexpected(
        Error::mutation_unsupported("exact field replacement cannot preserve the document's other facts"));
  // Both texts have now been read through `read`, which is what lets edited_target_hash try the
  // changed records before a whole parse.
  return with_plan(source, loaded, known_ids, patch, std::move(after), &read);
}

// Adapts a store row to the function above. The loader is only built here; it runs in load_target,
// after the proposal has been decoded.
core::Result<editing::PreparedSourceWrite> prepare_yaml_mutation(
    std::string_view project_root, const store::records::Source& source,
    const core::mutation::MutationProposal& stored, const KnownIds& known_ids, yaml::DocumentReads* reads) {
  return prepare_yaml_mutation(
      project_root, editing::registered_source(source), stored, known_ids,
      editing::matched_source_loader(std::filesystem::path(project_root), source, stored), reads);
}

}  // namespace kiv::source::yaml_mutation
