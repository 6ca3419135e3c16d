/*
 * Applies an approved proposal to its YAML source file, or resumes an application that was
 * interrupted. A new application prepares the write, publishes both texts and the plan under
 * `.kiv/mutations`, records the attempt in the store and only then replaces the file; a recover
 * starts from the recorded attempt. Both then share run_attempt, which writes, reads the file
 * back, refreshes the store's projection and records the finish. An error after the start either
 * records a stop or leaves the attempt pending for a recover, and `Application::write_state`
 * carries what is known about the rename into that choice.
 */
#include "runtime/proposal/proposal_application.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/mutation/proposal_transition.hpp"
#include "core/mutation/request.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/exact_open.hpp"
#include "platform/system_error.hpp"
#include "runtime/completion/report_verification.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/source_gate/action_sources.hpp"
#include "source/editing/registered_source.hpp"
#include "source/editing/write_target.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml_mutation/source_write.hpp"
#include "store/events/event_lookup.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::proposal {
namespace {

using core::mutation::MutationPatch;
using core::mutation::MutationWritePlan;
using proposal::ProposalApplyResponse;
using store::mutation::ApplyAttempt;
using store::mutation::MutationProposal;
using store::opening::StoreHandle;

constexpr std::string_view kPendingMessage =
    "use proposal recover to inspect and resume the recorded attempt";
// Used both for a proposal whose status rules out an open attempt and for one whose latest attempt
// is missing or resolved.
constexpr std::string_view kNothingToRecover = "proposal has no unfinished application to recover";
constexpr mutation::RecoveryFileMessages kSnapshotMessages{.oversized = "recovery snapshot exceeds 16 MiB",
                                                           .grew = "recovery snapshot exceeds 16 MiB"};

// The path is relative to the project root and names the directory that read_snapshots opens
// again.
std::string recovery_directory(const MutationWritePlan& plan) {
  return ".kiv/mutations/" + plan.id;
}

// Read from the store at each call, because the steps of an application move the revision
// themselves.
core::Result<uint64_t> current_revision(StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  return project.project_revision;
}

// The limits count bytes, so text outside ASCII reaches them with fewer characters.
core::Status check_request(const ApplicationRequest& request) {
  if (core::text::is_blank(request.actor) || request.actor.size() > kMaxActorBytes ||
      core::text::is_blank(request.reason) || request.reason.size() > kMaxReasonBytes)
    return core::fail(core::Error::invalid_input(
        "application requires an actor of 1..256 bytes and reason of 1..4096 bytes"));
  return {};
}

// Keeps the caller's reason and the cause together in the recorded event: reason "Write it" and
// error text "E" give "Write it; E".
std::string joined_reason(const ApplicationRequest& request, const core::Error& error) {
  return fmt::format("{}; {}", request.reason, error.display());
}

// The registered file of a source as matched against the proposal now.
struct MatchedFile {
  store::records::Source source;
  source::proposals::ProposalSource current;
  std::optional<std::filesystem::path> path;  // none for a Git source
};
// Looks up the active source in the store and matches its file against the patch. It is called
// again at each stage instead of reusing an earlier match, since the registration as well as the
// file may have changed in between.
core::Result<MatchedFile> match_source(StoreHandle& store, const std::filesystem::path& root,
                                       const std::string& project_id, const MutationProposal& proposal,
                                       const MutationPatch& patch) {
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(store, project_id, proposal.source_id));
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::match_proposal_source(root, source, patch));
  MatchedFile matched{std::move(source), std::move(current), std::nullopt};
  // The lookup goes through `matched`, because `current` was moved into it on the line before.
  if (const auto* file = std::get_if<source::locator::FileLocator>(&matched.current.location))
    matched.path = file->path;
  return matched;
}

}  // namespace

// Recasts the store's keys, pairs of a kind and an id, as the projection keys that the YAML
// editing code expects.
source::yaml_mutation::KnownIds known_ids(const store::sources::SourceObjectKeys& keys) {
  source::yaml_mutation::KnownIds known;
  for (const auto& [key, id] : keys)
    known.emplace(source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  return known;
}

// The checks that hold the proposal's work-action evidence: its completion
// reports read again, and an ordinary completion against its source's policy.
core::Status check_completion(store::opening::StoreHandle& store, const std::filesystem::path& root,
                              const std::string& project_id, const store::records::Source& source,
                              const MutationProposal& proposal, const MutationPatch& patch) {
  KIV_TRY(completion::verify_completion_report(store, root, project_id, patch, proposal.created_by_session));
  return source_gate::evaluate_ordinary_completion(store, root, project_id, source, patch);
}

// Computes a write without installing it: the result carries the target path, the plan and the
// texts before and after. The cheap refusals come first, a source that moved on and then missing
// completion evidence, before the object keys are listed and the edit is worked out. A new
// application publishes the result, while check_proposal_writable looks only at its path.
core::Result<source::editing::PreparedSourceWrite> prepare_proposal_write(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const std::string& project_id,
    const store::records::Source& source, const MutationProposal& proposal, const MutationPatch& patch,
    source::yaml::DocumentReads* reads) {
  KIV_TRY(source::proposals::check_proposal_source_current(root, source, patch));
  KIV_TRY(check_completion(store, root, project_id, source, proposal, patch));
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(store, source));
  return source::yaml_mutation::prepare_yaml_mutation(
      root.string(), source, store::records::core_proposal(proposal), known_ids(keys), reads);
}

// Builds in memory the draft that a patch would become, with a fresh id and the project's current
// revision, and does not store it. It lets a patch without a proposal go through the same
// preparation as a real one.
core::Result<MutationProposal> would_be_proposal(store::opening::StoreHandle& store,
                                                 const std::string& project_id,
                                                 const store::records::Source& source,
                                                 const MutationPatch& patch,
                                                 const std::optional<std::string>& session) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  // The work item id is set only when the patch targets a work item; for any other kind it stays
  // empty.
  return MutationProposal{.id = core::ulid::generate(now),
                          .project_id = project_id,
                          .work_item_id = patch.target.kind == core::EntityKind::WorkItem
                                              ? std::optional(patch.target.meta.id)
                                              : std::nullopt,
                          .source_id = source.id,
                          .base_fingerprint = source.fingerprint,
                          .expected_revision = project.project_revision,
                          .mutation_type = std::string(core::mutation::operation_name(patch)),
                          .patch = core::codec::to_json(patch),
                          .status = core::mutation::ProposalStatus::Draft,
                          .created_by_session = session,
                          .revision = 0};
}

// Answers whether a patch could be written now by preparing the write and dropping the result.
// Going through prepare_proposal_write keeps this answer in line with a later application, which
// refuses for the same reasons, a read-only file included.
core::Status check_proposal_writable(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const std::string& project_id, const store::records::Source& source,
                                     const MutationPatch& patch, const std::optional<std::string>& session) {
  KIV_TRY(core::mutation::validate_request(patch));
  KIV_TRY_ASSIGN(const MutationProposal would_be,
                 would_be_proposal(store, project_id, source, patch, session));
  KIV_TRY_ASSIGN(source::editing::PreparedSourceWrite prepared,
                 prepare_proposal_write(store, root, project_id, source, would_be, patch));
  KIV_TRY_ASSIGN(mutation::TargetMode mode, mutation::target_mode(prepared.path));
  if (mode.read_only) return core::fail(core::Error::source_unavailable("source file is read-only"));
  return {};
}

namespace {

// Records a refusal before anything was written as the proposal's review.
core::Result<ProposalApplyResponse> refuse_proposal(StoreHandle& store, const std::string& project_id,
                                                    const ApplicationRequest& request, core::Error error) {
  // An error kind without a case of its own ends as Fail; the read-only source file, reported as
  // SourceUnavailable, is one.
  core::mutation::ProposalAction action = core::mutation::ProposalAction::Fail;
  switch (error.kind) {
    case core::ErrorKind::SourceStale:
    case core::ErrorKind::SourceConflict:
      action = core::mutation::ProposalAction::Conflict;
      break;
    case core::ErrorKind::MutationUnsupported:
      action = core::mutation::ProposalAction::RequireManualApply;
      // The new error wraps the text of the old one, so both the recorded reason and the answer
      // name the proposal and still tell why the edit was unsupported.
      error = core::Error::proposal_required(request.proposal_id, error.display());
      break;
    default:
      break;
  }
  // If the review itself cannot be recorded, its error is returned as a failure of the call. Once
  // it is recorded, the refusal becomes an answer with `ok` false.
  KIV_TRY_ASSIGN(auto reviewed, store::mutation::review_proposal(
                                    store, project_id, request.proposal_id, request.expected_revision, action,
                                    request.actor, joined_reason(request, error)));
  return proposal::outcome_from_result(std::move(reviewed.proposal), std::move(reviewed.event), false,
                                       std::nullopt, core::fail(std::move(error)));
}

// The snapshots and the plan, published under the plan id only once all three are flushed. A
// snapshot whose text the directory `kept_texts` keeps already is a second name of its file there.
core::Status write_snapshots(const std::filesystem::path& root, const MutationWritePlan& plan,
                             std::string_view before, std::string_view after,
                             const std::optional<std::string>& kept_texts) {
  // Both sizes are checked before the directory is prepared, so an oversized text leaves nothing
  // behind.
  KIV_TRY(mutation::check_recovery_bound(before, kSnapshotBound));
  KIV_TRY(mutation::check_recovery_bound(after, kSnapshotBound));
  KIV_TRY_ASSIGN(mutation::PreparingDirectory preparing, mutation::prepare_mutation_directory(root));
  std::optional<platform::UniqueFd> beside;
  if (kept_texts) {
    KIV_TRY_ASSIGN(platform::UniqueFd area, mutation::open_runtime_dir(root));
    // The kept directory only saves a second copy. If it cannot be opened, `beside` stays empty
    // and the snapshots are written out in full.
    if (auto opened = platform::open_child_directory(area.get(), *kept_texts)) beside = std::move(*opened);
  }
  const auto snapshot = [&](const std::string& name, std::string_view bytes,
                            const std::string& fingerprint) -> core::Status {
    // Kept texts are named by the bare digest: "sha256:ab12" without its first 7 characters gives
    // "ab12".
    const std::string_view digest = std::string_view(fingerprint).substr(std::string_view("sha256:").size());
    if (!beside || !fingerprint.starts_with("sha256:"))
      return mutation::write_new_file(preparing.fd(), name, bytes);
    return mutation::link_or_write_new_file(preparing.fd(), name, bytes, beside->get(),
                                            mutation::kept_text_name(digest));
  };
  KIV_TRY(snapshot("before.yaml", before, plan.before_fingerprint));
  KIV_TRY(snapshot("after.yaml", after, plan.after_fingerprint));
  KIV_TRY(mutation::write_new_file(preparing.fd(), "plan.json", core::codec::to_pretty_text(plan)));
  // Publishing uses up the prepared directory, so it has to be the last step.
  KIV_TRY(std::move(preparing).publish(plan.id));
  return {};
}

// One call's write or recovery of a recorded attempt.
struct Application {
  StoreHandle& store;
  const std::filesystem::path& root;
  const std::string& project_id;
  const ApplicationRequest& request;
  const MutationProposal& proposal;
  const MutationPatch& patch;
  const ApplyAttempt& attempt;
  uint64_t expected_revision;  // the revision nothing may have moved before the install
  source::yaml::DocumentReads* reads = nullptr;
  // Three states: false while no rename was tried, empty once one may have happened, true when the
  // file is known to be written.
  std::optional<bool> write_state = false;
  bool refresh_performed = false;
};

// The snapshot `name` of the attempt's directory, held to the plan's size and fingerprint.
core::Result<std::string> read_snapshot(int directory, const std::filesystem::path& directory_path,
                                        const std::string& name, uint64_t size,
                                        const std::string& fingerprint) {
  const std::filesystem::path path = directory_path / name;
  KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(directory, name));
  if (!entry) return core::fail(core::Error::io(fmt::format("{}: No such file or directory", path.string())));
  // The type is checked before the read, so a directory or a pipe under this name is refused
  // instead of opened as a text.
  if (!S_ISREG(entry->st_mode))
    return core::fail(core::Error::rule_violation(
        fmt::format("{}: recovery snapshot must be a regular file", path.string())));
  KIV_TRY_ASSIGN(std::string bytes,
                 mutation::read_bounded_recovery_file(directory, name, kSnapshotBound, kSnapshotMessages));
  // The size is compared first, which spares the digest when it already differs; a change that
  // keeps the length is caught by the fingerprint.
  if (bytes.size() != size || core::hash::sha256_fingerprint(bytes) != fingerprint)
    return core::fail(
        core::Error::source_conflict("recovery snapshot differs from its immutable write plan"));
  return bytes;
}

// The attempt's before and after texts, each held to its plan.
struct Snapshots {
  std::string before;
  std::string after;
};
// Opens the plan's directory once and reads both texts through that descriptor, so they come from
// the same directory even if its path is renamed meanwhile.
core::Result<Snapshots> read_snapshots(const Application& app) {
  const MutationWritePlan& plan = app.attempt.write_plan;
  const std::filesystem::path directory_path = app.root / ".kiv" / "mutations" / plan.id;
  KIV_TRY_ASSIGN(platform::UniqueFd area, mutation::open_runtime_dir(app.root));
  KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area.get(), plan.id));
  // The attempt was recorded after its directory was published, so a missing entry or one of
  // another type is reported as a replacement.
  if (!entry || !S_ISDIR(entry->st_mode))
    return core::fail(core::Error::rule_violation(
        fmt::format("{}: recovery directory was replaced", directory_path.string())));
  auto opened = platform::open_child_directory(area.get(), plan.id);
  if (!opened)
    return core::fail(core::Error::io(
        fmt::format("{}: {}", directory_path.string(), platform::system_error_text(opened.error()))));
  Snapshots snapshots;
  KIV_TRY_ASSIGN(snapshots.before, read_snapshot(opened->get(), directory_path, "before.yaml",
                                                 plan.before_size, plan.before_fingerprint));
  KIV_TRY_ASSIGN(snapshots.after, read_snapshot(opened->get(), directory_path, "after.yaml", plan.after_size,
                                                plan.after_fingerprint));
  return snapshots;
}

// The last checks before the rename: a work action's evidence, and the project revision.
core::Status check_before_install(Application& app) {
  if (app.patch.work_action) {
    KIV_TRY(store::mutation_apply::preflight_proposal(app.store, app.project_id, app.proposal));
    KIV_TRY_ASSIGN(store::records::Source source,
                   store::sources::find_active_source(app.store, app.project_id, app.proposal.source_id));
    KIV_TRY(check_completion(app.store, app.root, app.project_id, source, app.proposal, app.patch));
  }
  KIV_TRY_ASSIGN(uint64_t revision, current_revision(app.store, app.project_id));
  // With 8 expected, any event recorded meanwhile makes the revision 9 and refuses the install
  // while the file is still untouched.
  if (revision != app.expected_revision)
    return core::fail(core::Error::revision_conflict(app.expected_revision, revision));
  // Set last, after every check has passed: a refusal above leaves the state at false, while a
  // failure from here on leaves open whether the rename took place.
  app.write_state = std::nullopt;
  return {};
}

// Carries an attempt from its snapshots to the finish event. The order matters: the file is
// written, read back and compared with the plan before the store takes it in, and the finish is
// recorded last. An error at any point is returned to run_attempt, which decides between a stop
// and a pending recovery.
core::Result<store::mutation_apply::ApplicationWrite<MutationProposal>> apply_with_snapshots(
    Application& app) {
  const MutationWritePlan& plan = app.attempt.write_plan;
  // Damaged or missing snapshots end the attempt here, before the source is touched.
  KIV_TRY_ASSIGN(Snapshots snapshots, read_snapshots(app));
  KIV_TRY_ASSIGN(MatchedFile matched,
                 match_source(app.store, app.root, app.project_id, app.proposal, app.patch));
  if (!matched.path) return core::fail(core::Error::mutation_unsupported("Git sources remain read-only"));
  KIV_TRY_ASSIGN(bool runtime_owned,
                 source::editing::is_runtime_file(app.root.string(), matched.path->string()));
  if (runtime_owned)
    return core::fail(core::Error::rule_violation("runtime-owned files cannot be rewritten"));

  // The path is fixed once; later matches are compared with it, so a source registered at another
  // file in the meantime is not written.
  const std::filesystem::path target = *matched.path;
  const core::Error changed = core::Error::source_conflict("source changed immediately before replacement");
  KIV_TRY_ASSIGN(
      mutation::FileOutcome file,
      mutation::write_file(
          {.root = app.root,
           .target = target,
           .before_fingerprint = plan.before_fingerprint,
           .after_fingerprint = plan.after_fingerprint,
           .before = snapshots.before,
           .after = snapshots.after,
           .words = {.external_change = "current source matches neither recorded snapshot; retained both "
                                        "snapshots without overwriting it",
                     .changed = changed.text,
                     .read_only = "source file is read-only",
                     .read_only_kind = core::ErrorKind::SourceUnavailable},
           .observe = [&]() -> core::Result<std::optional<std::string>> {
             // Matches the source afresh at each call. Another path counts as a change even if the
             // text there is the same, since the replacement would go to the old file.
             KIV_TRY_ASSIGN(MatchedFile now,
                            match_source(app.store, app.root, app.project_id, app.proposal, app.patch));
             if (!now.path || *now.path != target) return core::fail(changed);
             return std::optional<std::string>(std::move(now.current.snapshot.fingerprint));
           },
           .before_staging = [&]() -> core::Status {
             // The source record is loaded again, so the check holds the patch against the
             // registration as it stands now and not as it was when the attempt began.
             KIV_TRY_ASSIGN(
                 store::records::Source source,
                 store::sources::find_active_source(app.store, app.project_id, app.proposal.source_id));
             KIV_TRY(source::proposals::check_proposal_source_current(app.root, source, app.patch));
             return {};
           },
           .before_install = [&] { return check_before_install(app); }}));
  // Without a write the state stays as the hook left it: false if check_before_install did not
  // complete, empty if it did.
  if (file.wrote) app.write_state = true;

  // Reads the file back instead of relying on the reported write, so a change made right after the
  // replacement is noticed.
  KIV_TRY_ASSIGN(MatchedFile written,
                 match_source(app.store, app.root, app.project_id, app.proposal, app.patch));
  if (written.current.snapshot.fingerprint != plan.after_fingerprint)
    return core::fail(
        core::Error::source_conflict("source differs from the intended result after replacement"));
  // The keys are listed before the refresh, while the store still holds the projection from before
  // this call's indexing.
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(app.store, written.source));
  // The text before, as the plan bound it: while the store still projects it, the target is read
  // by the records the write changed.
  const source::locator::SourceSnapshot before{.locator = written.current.snapshot.locator,
                                               .fingerprint = plan.before_fingerprint,
                                               .bytes = snapshots.before};
  KIV_TRY_ASSIGN(std::string target_hash,
                 source::yaml_mutation::edited_target_hash(
                     source::editing::registered_source(written.source), written.current.spec, before,
                     written.current.snapshot, known_ids(keys), app.patch, app.reads));
  // Equal bytes were established above; this comparison makes sure that they also parse to the
  // facts the plan promised for the target.
  if (target_hash != plan.target_after_hash)
    return core::fail(core::Error::source_conflict("reparsed target differs from the intended facts"));

  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(app.root));
  // Refreshing only after both comparisons keeps a result that failed them out of the store's
  // projection on this path.
  KIV_TRY(source::indexer::refresh_project_sources(app.store, app.root, manifest,
                                                   source::indexer::IndexMode::Refresh, app.reads));
  KIV_TRY_ASSIGN(MatchedFile projected,
                 match_source(app.store, app.root, app.project_id, app.proposal, app.patch));
  // `written.source` was read before the refresh, so an equal revision means that the store
  // already had this content and no refresh is reported.
  app.refresh_performed = projected.source.revision != written.source.revision;
  // The indexer read the file by itself; another match shows whether the file changed while it
  // did.
  if (projected.current.snapshot.fingerprint != plan.after_fingerprint)
    return core::fail(core::Error::source_conflict("source changed while its projection was rebuilt"));
  // The reports are read once more, so that the finish is not recorded over evidence that changed
  // during the write.
  KIV_TRY(completion::verify_completion_report(app.store, app.root, app.project_id, app.patch,
                                               app.proposal.created_by_session));
  // The refresh can move the revision, so the one from the start may no longer fit. If the start
  // gave 8 and the refresh 9, the finish has to name 9.
  KIV_TRY_ASSIGN(uint64_t revision, current_revision(app.store, app.project_id));
  return store::mutation_apply::finish_application(app.store, app.project_id, revision, app.proposal.id,
                                                   app.attempt.event_id, app.request.actor,
                                                   app.request.reason);
}

// Completes an answer with the state after the step. Project revision, proposal and attempt are
// loaded again, so they replace what outcome_from_result took from the event and show, for
// instance, an attempt that has just been resolved.
core::Result<ProposalApplyResponse> finish_application_outcome(
    ProposalApplyResponse response, StoreHandle& store, const std::string& project_id,
    const ApplyAttempt& attempt, std::optional<bool> write_state, std::string_view write_outcome) {
  KIV_TRY_ASSIGN(response.project_revision, current_revision(store, project_id));
  response.source_write_performed = write_state;
  response.write_outcome = std::string(write_outcome);
  response.recovery_directory = recovery_directory(attempt.write_plan);
  KIV_TRY_ASSIGN(response.proposal, store::mutation::load_proposal(store, project_id, attempt.proposal_id));
  KIV_TRY_ASSIGN(response.apply_attempt,
                 store::mutation_apply::latest_attempt_of_proposal(store, project_id, attempt.proposal_id));
  return response;
}

// The answer to a recover of an application that already finished: the
// proposal, its resolved attempt and the event that finished it, as they
// stand. Nothing is read from the source and nothing is written.
core::Result<ProposalApplyResponse> finished_application(StoreHandle& store, const std::string& project_id,
                                                         MutationProposal proposal) {
  // The finish event is found through the attempt's `resolved_by`; an applied proposal without
  // such an attempt has nothing to report here.
  KIV_TRY_ASSIGN(std::optional<ApplyAttempt> latest,
                 store::mutation_apply::latest_attempt_of_proposal(store, project_id, proposal.id));
  if (!latest || !latest->resolved_by)
    return core::fail(core::Error::invalid_transition(std::string(kNothingToRecover)));
  KIV_TRY_ASSIGN(store::events::EventRecord finished,
                 store::events::get_event(store.connection, project_id, *latest->resolved_by));
  ProposalApplyResponse response =
      proposal::outcome_from_result(std::move(proposal), std::move(finished), false, std::nullopt, {});
  // The write state is false because this call wrote nothing, whatever the earlier application
  // did.
  return finish_application_outcome(std::move(response), store, project_id, *latest, false,
                                    mutation::kPhaseCompleted);
}

// Leaves the attempt unresolved for an explicit recover; writes nothing.
core::Result<ProposalApplyResponse> mark_pending_recovery(StoreHandle& store, const std::string& project_id,
                                                          const ApplyAttempt& attempt,
                                                          std::optional<bool> write_state,
                                                          bool refresh_performed, std::string message) {
  // The answer shows the event that started the attempt, since no later one exists for it. The
  // call succeeds, but the answer has `ok` false and an error naming the proposal and that event.
  KIV_TRY_ASSIGN(MutationProposal proposal,
                 store::mutation::load_proposal(store, project_id, attempt.proposal_id));
  KIV_TRY_ASSIGN(store::events::EventRecord started,
                 store::events::get_event(store.connection, project_id, attempt.event_id));
  core::Error error =
      core::Error::mutation_incomplete(attempt.proposal_id, attempt.event_id, std::move(message));
  ProposalApplyResponse response = proposal::outcome_from_result(
      std::move(proposal), std::move(started), refresh_performed, std::nullopt, core::fail(std::move(error)));
  return finish_application_outcome(std::move(response), store, project_id, attempt, write_state,
                                    mutation::kPendingRecovery);
}

// Errors of these kinds can pass without a change to the proposal, so the attempt stays open for a
// recover instead of being closed as stopped.
bool is_transient(core::ErrorKind kind) {
  return kind == core::ErrorKind::SourceUnavailable || kind == core::ErrorKind::RevisionConflict ||
         kind == core::ErrorKind::Storage || kind == core::ErrorKind::Io;
}

// A completion whose source may already hold its result stays pending rather
// than be recorded as failed while the ledger says complete.
bool completion_write_may_stand(const Application& app) {
  if (!app.patch.work_action || app.patch.work_action->action != core::WorkAction::Complete) return false;
  const std::string& after = app.attempt.write_plan.after_fingerprint;
  auto matched = match_source(app.store, app.root, app.project_id, app.proposal, app.patch);
  // A source that can be read settles the question by its fingerprint, whatever the write state
  // says.
  if (matched) return matched->current.snapshot.fingerprint == after;
  // An empty optional also differs from false, so both a finished rename and one of unknown
  // outcome count as possibly standing when the source cannot be matched.
  if (app.write_state != false) return true;
  auto registered = store::sources::find_active_source(app.store, app.project_id, app.proposal.source_id);
  // No rename was tried in this call, but an earlier run may have written and indexed the result;
  // then the registered fingerprint already equals the plan's.
  return registered && registered->fingerprint == after;
}

// Decides how a failed attempt ends. Transient errors and completions that may stand remain
// pending; otherwise a source that may have been written is marked stale and the stop is recorded.
// If either of those two steps fails, the attempt remains pending as well, with both causes in the
// message.
core::Result<ProposalApplyResponse> stop_proposal_application(Application& app, const core::Error& error) {
  auto pending = [&](std::string message) {
    return mark_pending_recovery(app.store, app.project_id, app.attempt, app.write_state,
                                 app.refresh_performed, std::move(message));
  };
  if (is_transient(error.kind) || completion_write_may_stand(app)) return pending(error.display());
  // With false the file is as it was and the cache still fits it. With true or empty the file may
  // hold text that the store has not taken in.
  if (app.write_state != false) {
    auto registered = store::sources::find_active_source(app.store, app.project_id, app.proposal.source_id);
    core::Status marked = registered ? core::Status{} : core::fail(registered.error());
    if (registered) {
      auto stale = store::sources::set_source_freshness(app.store, *registered, core::SourceFreshness::Stale);
      if (!stale) marked = core::fail(stale.error());
    }
    // A stop closes the attempt for good, so it is not recorded while the cache could still pass
    // for fresh.
    if (!marked)
      return pending(fmt::format("{}; cache freshness could not be updated: {}", error.display(),
                                 marked.error().display()));
  }
  // Tells the store whether the source moved away from the plan or the application failed for
  // another reason.
  const bool conflict =
      error.kind == core::ErrorKind::SourceStale || error.kind == core::ErrorKind::SourceConflict;
  // The lambda catches the early return of KIV_TRY_ASSIGN, so a failed revision lookup arrives in
  // `stopped` and leads to a pending answer instead of leaving the function.
  auto stopped = [&]() -> core::Result<store::mutation_apply::ApplicationWrite<MutationProposal>> {
    KIV_TRY_ASSIGN(uint64_t revision, current_revision(app.store, app.project_id));
    return store::mutation_apply::stop_application(app.store, app.project_id, revision, app.proposal.id,
                                                   app.attempt.event_id, conflict, app.request.actor,
                                                   joined_reason(app.request, error));
  }();
  if (!stopped)
    return pending(fmt::format("{}; could not record stop: {}", error.display(), stopped.error().display()));
  ProposalApplyResponse response =
      proposal::outcome_from_result(std::move(stopped->value), std::move(stopped->event),
                                    app.refresh_performed, std::nullopt, core::fail(error));
  return finish_application_outcome(std::move(response), app.store, app.project_id, app.attempt,
                                    app.write_state, "stopped");
}

core::Result<ProposalApplyResponse> run_attempt(Application& app) {
  // Failures are examined here rather than passed on, because the attempt is already recorded and
  // needs an outcome.
  auto finished = apply_with_snapshots(app);
  if (!finished) return stop_proposal_application(app, finished.error());
  ProposalApplyResponse response = proposal::outcome_from_result(
      std::move(finished->value), std::move(finished->event), app.refresh_performed, std::nullopt, {});
  return finish_application_outcome(std::move(response), app.store, app.project_id, app.attempt,
                                    app.write_state, app.request.recover ? "recovered" : "applied");
}

}  // namespace

// The entry for both modes. The checks on request, status and open attempts come first, then a
// recorded attempt is taken over or a new one started, and run_attempt finishes either. Until the
// attempt is started, errors leave the source file untouched.
core::Result<ProposalApplyResponse> apply_or_recover_application(StoreHandle& store,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& project_id,
                                                                 const ApplicationRequest& request,
                                                                 source::yaml::DocumentReads* reads) {
  KIV_TRY(check_request(request));
  KIV_TRY_ASSIGN(MutationProposal proposal,
                 store::mutation::load_proposal(store, project_id, request.proposal_id));
  if (request.recover && proposal.status == core::mutation::ProposalStatus::Applied)
    return finished_application(store, project_id, std::move(proposal));
  // Only an approved proposal can hold an unfinished attempt; a draft or ready one a work action
  // left half-way was never started, and a stopped one was resolved.
  if (request.recover && proposal.status != core::mutation::ProposalStatus::Approved)
    return core::fail(core::Error::invalid_transition(std::string(kNothingToRecover)));
  // Called only for its refusal, and the resulting status is dropped: a proposal that could not be
  // handed to manual application cannot be applied here either.
  KIV_TRY(core::mutation::proposal_transition(core::mutation::ProposalAction::RequireManualApply,
                                              proposal.status));
  // Taken before the latest attempt is read and held until the return, so the attempt found below
  // is judged and carried out under the same lock.
  KIV_TRY_ASSIGN(mutation::SourceLockGuard lock, mutation::check_source_lock_named(root, proposal.source_id));

  KIV_TRY_ASSIGN(std::optional<ApplyAttempt> latest,
                 store::mutation_apply::latest_attempt_of_proposal(store, project_id, proposal.id));
  // Apply and recover split here: an open attempt answers a plain apply as pending and is resumed
  // by a recover, while without one an apply goes on and a recover is refused.
  const bool unfinished = latest && !latest->resolved_by;
  // The write state is passed as empty because this call cannot tell how far the earlier run came.
  if (unfinished && !request.recover)
    return mark_pending_recovery(store, project_id, *latest, std::nullopt, false,
                                 std::string(kPendingMessage));
  if (!unfinished && request.recover)
    return core::fail(core::Error::invalid_transition(std::string(kNothingToRecover)));

  KIV_TRY_ASSIGN(MutationPatch patch,
                 core::mutation::decode_bound_proposal(store::records::core_proposal(proposal)));
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(store, project_id, proposal.source_id));

  ApplyAttempt attempt;
  uint64_t expected_revision = request.expected_revision;
  if (unfinished) {
    // The recorded plan is used as it stands. Preparing again would start from a file that may
    // already hold the text after the change. The revision to hold is then the one the request
    // names.
    attempt = std::move(*latest);
  } else {
    auto prepared = prepare_proposal_write(store, root, project_id, source, proposal, patch, reads);
    // A failed preparation is recorded as the proposal's review. Errors from the steps after the
    // read-only check are returned as they are and leave no review.
    if (!prepared) return refuse_proposal(store, project_id, request, prepared.error());
    KIV_TRY_ASSIGN(mutation::TargetMode mode, mutation::target_mode(prepared->path));
    if (mode.read_only)
      return refuse_proposal(store, project_id, request,
                             core::Error::source_unavailable("source file is read-only"));
    // Another application unfinished on the source refuses this one before it writes anything.
    KIV_TRY(mutation::check_sources_free(store, project_id, {proposal.source_id}));
    // The snapshots are published before the attempt is recorded, so a recorded attempt has its
    // texts to recover from. A crash in between leaves a directory that no attempt names.
    KIV_TRY(write_snapshots(root, prepared->plan, prepared->before.bytes, prepared->after.bytes,
                            request.kept_texts));
    KIV_TRY_ASSIGN(auto started, store::mutation_apply::start_application(
                                     store, project_id, request.expected_revision, proposal.id,
                                     prepared->plan, request.actor, request.reason));
    attempt = std::move(started.value);
    // Recording the start moves the project itself: a request made at revision 7 whose start event
    // carries 8 must find 8 at the install, not 7.
    expected_revision = started.event.project_revision;
  }
  // The references point at locals of this function and stay valid because run_attempt returns
  // before they go out of scope.
  Application app{.store = store,
                  .root = root,
                  .project_id = project_id,
                  .request = request,
                  .proposal = proposal,
                  .patch = patch,
                  .attempt = attempt,
                  .expected_revision = expected_revision,
                  .reads = reads};
  return run_attempt(app);
}

}  // namespace kiv::runtime::proposal
