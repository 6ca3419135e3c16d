/*
 * Turns a host save request into a Plan, or into the error of the first check that refuses it.
 * plan_host_save makes the root canonical and calls prepare_backend, which validates the request,
 * finds the project and picks a path by the kind of change. Field edits, draft activations and
 * ordinary confirmations all meet in prepare_fields_backend, while document changes go to the
 * document writer. One DocumentReads is handed down the record paths so that their checks work
 * from the same texts. The finished plan can then be rendered by host_save_preview_view.
 */
#include "runtime/host_save/host_save_plan.hpp"

#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/mutation/request.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/proposal/proposal_application.hpp"
#include "runtime/work_graph/candidate_validation.hpp"
#include "source/locator/snapshot.hpp"
#include "source/project/project_lookup.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml_mutation/editable_fields.hpp"
#include "source/yaml_mutation/target_record.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::host_save {
namespace {

using core::Json;
using core::mutation::HostEditAction;
using store::opening::StoreHandle;

// Every requested field is present in the record with an equal value.
bool record_holds(const Json& record, const Json& changes) {
  // A value that is not an object never counts as held, while an empty set of changes always does.
  // An absent field differs from a null one: against {title: "A"}, the change {title: "A"} is
  // held, but {title: "A", note: null} is not, because note is missing from the record.
  if (!record.is_object() || !changes.is_object()) return false;
  for (const auto& [field, value] : changes.items()) {
    const auto found = record.find(field);
    if (found == record.end() || !core::json::json_equal(*found, value)) return false;
  }
  return true;
}

core::Result<Backend> prepare_confirmation(StoreHandle& store, const std::filesystem::path& root,
                                           const std::string& project_id, const HostSaveRequest& request,
                                           const HostChange::ConfirmOrdinary& change,
                                           source::yaml::DocumentReads* reads) {
  // The target is resolved here for its acceptance and its source's configuration, and again in
  // prepare_fields_backend, which is where the request's source fingerprint is compared.
  KIV_TRY_ASSIGN(store::mutation::MutationTargetRow target,
                 store::mutation::resolve_target(store, project_id, core::EntityKind::WorkItem, change.work));
  KIV_TRY_ASSIGN(core::WorkItem item, core::codec::read<core::WorkItem>(target.payload));
  KIV_TRY_ASSIGN(std::optional<core::OrdinaryWorkPolicy> policy,
                 core::ordinary::ordinary_work_policy_from_options(target.source.config));
  // The policy comes from the source's configuration, not from the request, so a source that
  // configures none cannot be completed by this path.
  if (!policy) return core::fail(core::Error::rule_violation(std::string(kStrictPolicy)));
  // Every value here comes from the request or the stored item, and confirmed_at is the request's
  // own time rather than a clock reading. Planning the same request again over the same item and
  // policy therefore builds the same record.
  const core::OrdinaryCompletion completion{.version = 1,
                                            .request_key = request.request_key,
                                            .policy = std::move(*policy),
                                            .policy_fingerprint = change.policy_fingerprint,
                                            .kind = change.kind,
                                            .actor = request.actor,
                                            .basis = change.basis,
                                            .confirmed_at = change.confirmed_at,
                                            .acceptance = item.acceptance,
                                            .artifacts = change.artifacts};
  // The status and its completion record travel in one change, so neither can be planned without
  // the other.
  const Json changes{{"status", "completed"}, {"ordinary_completion", core::codec::to_json(completion)}};
  return prepare_fields_backend(store, root, project_id, request, core::EntityKind::WorkItem, change.work,
                                change.source_fingerprint, changes, HostEditAction::ConfirmOrdinary, reads);
}

core::Result<Backend> prepare_document(StoreHandle& store, const std::filesystem::path& root,
                                       const std::string& project_id, const HostSaveRequest& request,
                                       const HostChange::Document& change) {
  // The document writer gets a key derived from both the project and the host's key, not the
  // host's key alone. The identity below is computed from this derived key.
  KIV_TRY_ASSIGN(std::string request_key, document_request_key(project_id, request.request_key));
  document::DocumentRequest input{
      .version = 1, .request_key = std::move(request_key), .change = change.change};
  // Only an edit can turn out to change nothing; other document actions go straight to the
  // preview. The comparison is of whole file bytes, so a difference in white space alone still
  // counts as a change, and a document with no earlier bytes is never NoChange.
  if (std::holds_alternative<document::DocumentAction::Edit>(change.change.value)) {
    KIV_TRY_ASSIGN(std::string identity, document::request_identity_hash(project_id, input.request_key));
    KIV_TRY_ASSIGN(source::document::PreparedDocument prepared,
                   document::prepare_change(store, root, project_id, identity, change.change));
    if (prepared.before && prepared.before->bytes == prepared.after.bytes)
      return Backend{Backend::NoChange{}};
  }
  KIV_TRY_ASSIGN(document::DocumentOutcome preview,
                 document::preview_or_accept_document(store, root, input, false, std::nullopt, std::nullopt));
  // The outcome carries a completion status of its own, so a call that returned an outcome can
  // still fail here, before its view is put into the plan.
  KIV_TRY(preview.completion);
  return Backend{Backend::Document{.input = std::move(input), .preview = std::move(preview.view)}};
}

// The source checked as its proposal will be. A file that holds other bytes than the store indexed, or a
// source the store found stale, needs a reindex before any preview: no new proposal gets past it.
core::Status check_source_indexed(const std::filesystem::path& root, const store::records::Source& source,
                                  const core::mutation::MutationPatch& patch) {
  auto checked = source::proposals::check_proposal_source_current(root, source, patch);
  if (checked) return {};
  if (checked.error().kind == core::ErrorKind::SourceStale)
    return core::fail(core::Error::source_stale(std::string(kSourceNotIndexed)));
  // A conflict can have two causes, told apart by reading the file again. If the store holds
  // fingerprint F1 and the file now gives F2, the index is behind and the answer is source_stale.
  // If the file still gives F1, the conflict lies elsewhere and the first error is passed on. It
  // is also passed on when this second reading fails, and the reading's own error is dropped.
  if (checked.error().kind == core::ErrorKind::SourceConflict) {
    auto found = source::proposals::load_proposal_source(root, source);
    if (found && found->snapshot.fingerprint != source.fingerprint)
      return core::fail(core::Error::source_stale(std::string(kSourceNotIndexed)));
  }
  return core::fail(std::move(checked.error()));
}

}  // namespace

// Cheap refusals come first: the fingerprint, the patch's form and the state of the source are
// checked before a proposal is built and its write prepared. Nothing is stored on the way; the
// proposal exists only in memory, and the result is the patch with the two texts.
core::Result<Backend> prepare_fields_backend(StoreHandle& store, const std::filesystem::path& root,
                                             const std::string& project_id, const HostSaveRequest& request,
                                             core::EntityKind kind, const std::string& target,
                                             const std::string& source_fingerprint, const Json& changes,
                                             HostEditAction action, source::yaml::DocumentReads* reads) {
  // One reading of each text serves every check below.
  source::yaml::DocumentReads own;
  // The caller's reads are used when given, so its other steps can share them; otherwise the local
  // ones serve, and they live as long as the reference does.
  source::yaml::DocumentReads& read = reads ? *reads : own;
  KIV_TRY_ASSIGN(store::mutation::MutationTargetRow resolved,
                 store::mutation::resolve_target(store, project_id, kind, target));
  const store::records::Source& source = resolved.source;
  // The editor must have started from the source the store now holds. If it read the source at F1
  // and the store has since indexed F2, the save is refused instead of being laid over text the
  // editor never saw.
  if (source_fingerprint != source.fingerprint)
    return core::fail(core::Error::source_conflict(std::string(kObsoleteFingerprint)));
  KIV_TRY_ASSIGN(core::ProjectionMeta meta, core::codec::read<core::ProjectionMeta>(resolved.payload));

  // The patch is bound to its request by key and by hash. The hash covers the project and the
  // whole request, so a key reused for different content can be told from a repeat.
  core::mutation::MutationPatch patch{
      .version = 1,
      .target = {.kind = kind, .meta = std::move(meta)},
      .source_config = source.config,
      .intent = request.reason,
      .changes = changes,
      .work_action = std::nullopt,
      .host_edit = core::mutation::HostEditBinding{.version = 1,
                                                   .request_key = request.request_key,
                                                   .request_hash = fingerprint_value(project_id, request),
                                                   .actor = request.actor,
                                                   .action = action}};
  KIV_TRY(core::mutation::validate_request(patch));
  KIV_TRY(check_source_indexed(root, source, patch));

  // Only a field save carries field names chosen by the editor, so only it is held to the editable
  // fields. The other two actions set fields fixed in this code, status and ordinary_completion,
  // and never end as NoChange: activating work that is already planned goes on to the preflight.
  if (action == HostEditAction::Fields) {
    for (const auto& [field, value] : changes.items())
      if (!source::yaml_mutation::is_editable_field(kind, field))
        return core::fail(core::Error::mutation_unsupported(std::string(kFieldRestriction)));
    KIV_TRY_ASSIGN(Json record, source::yaml_mutation::read_target_record(root, source, patch, read));
    if (record_holds(record, changes)) return Backend{Backend::NoChange{}};
  }

  // The proposal this patch would become, for the checks a stored one passes.
  KIV_TRY_ASSIGN(const store::mutation::MutationProposal would_be,
                 proposal::would_be_proposal(store, project_id, source, patch, std::nullopt));
  KIV_TRY(store::mutation_apply::preflight_proposal(store, project_id, would_be));
  KIV_TRY_ASSIGN(source::editing::PreparedSourceWrite prepared,
                 proposal::prepare_proposal_write(store, root, project_id, source, would_be, patch, &read));
  // Entities of other kinds skip this check of the edited candidate against the work graph.
  if (kind == core::EntityKind::WorkItem)
    KIV_TRY(
        work_graph::validate_edited_candidate(store, root, source, prepared.before, prepared.after, read));
  KIV_TRY_ASSIGN(mutation::TargetMode mode, mutation::target_mode(prepared.path));
  // Refused while planning, so that a preview is not offered for a file the save could not write.
  if (mode.read_only) return core::fail(core::Error::rule_violation("host source is read-only"));
  // Both texts are views, so they are copied into strings below; prepared is gone once this
  // function returns. A text that fails the screening yields no plan.
  KIV_TRY_ASSIGN(std::string_view before, source::locator::screened_text(prepared.before));
  KIV_TRY_ASSIGN(std::string_view after, source::locator::screened_text(prepared.after));
  return Backend{Backend::Fields{
      .patch = std::move(patch), .before_text = std::string(before), .after_text = std::string(after)}};
}

core::Result<Plan> prepare_backend(StoreHandle& store, const std::filesystem::path& root,
                                   const HostSaveRequest& request, source::yaml::DocumentReads* reads) {
  KIV_TRY(validate_host_save_request(request));
  // The lookup goes by the root's text, which is why callers must pass the canonical path.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord located,
                 source::project::find_project_by_root(store, root.string()));
  const std::string& project_id = located.id;
  Backend backend;
  if (const auto* fields = std::get_if<HostChange::Fields>(&request.change.value)) {
    KIV_TRY_ASSIGN(backend, prepare_fields_backend(store, root, project_id, request, fields->kind,
                                                   fields->target, fields->source_fingerprint, fields->fields,
                                                   HostEditAction::Fields, reads));
  } else if (const auto* draft = std::get_if<HostChange::ActivateDraft>(&request.change.value)) {
    // The request names only the work and its source fingerprint; the new status is fixed here as
    // "planned".
    KIV_TRY_ASSIGN(backend,
                   prepare_fields_backend(store, root, project_id, request, core::EntityKind::WorkItem,
                                          draft->work, draft->source_fingerprint, Json{{"status", "planned"}},
                                          HostEditAction::ActivateDraft, reads));
  } else if (const auto* confirm = std::get_if<HostChange::ConfirmOrdinary>(&request.change.value)) {
    KIV_TRY_ASSIGN(backend, prepare_confirmation(store, root, project_id, request, *confirm, reads));
  } else {
    // This last branch takes whatever the tests above did not. std::get throws for anything but a
    // document, so a new kind of change needs its own branch before this one.
    KIV_TRY_ASSIGN(backend, prepare_document(store, root, project_id, request,
                                             std::get<HostChange::Document>(request.change.value)));
  }
  // The project is read a second time because a document preview may refresh the sources and move
  // the revision. Using the revision in located could bind the plan to a state that its own
  // preparation had already left behind.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  return Plan{.version = 1,
              .project_id = project.id,
              .root = root.string(),
              .request = request,
              .request_hash = fingerprint_value(project.id, request),
              .project_revision = project.project_revision,
              .backend = std::move(backend)};
}

core::Result<Plan> plan_host_save(StoreHandle& store, const std::filesystem::path& root,
                                  const HostSaveRequest& request) {
  // prepare_backend records this root in the plan as well as searching by it, so two spellings of
  // one directory lead to the same project and plan root.
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  // These reads last for one plan only; the next call starts with none and reads the files again.
  source::yaml::DocumentReads reads;
  return prepare_backend(store, canonical, request, &reads);
}

Json host_save_preview_view(const Plan& plan) {
  // What the preview shows and fingerprints is the plan as its receipt will record it.
  const Plan recorded = portable_plan(plan, mutation::ProjectPaths(plan.root));
  Json view = Json::object();
  view["ok"] = true;
  view["status"] = "preview";
  view["project_revision"] = plan.project_revision;
  view["preview"] =
      Json{{"fingerprint", fingerprint_plan(recorded)}, {"plan", core::codec::to_json(recorded)}};
  // A constant, not a measurement: it holds only as long as planning writes no source file.
  view["source_write_performed"] = false;
  return view;
}

}  // namespace kiv::runtime::host_save
