#include "runtime/host_save/host_save_apply.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/source_gate/action_sources.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/file_url.hpp"
#include "source/project/project_lookup.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/mutation/proposals.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::host_save {
namespace {

using core::Json;
using store::opening::StoreHandle;

constexpr std::string_view kTerminal =
    "host proposal is terminal without application; preserve it and review a new request";

// The save's directory when it keeps its field texts there (a receipt of an earlier release
// keeps none), which its proposal's application links its snapshots to.
std::optional<std::string> kept_texts_directory(const Receipt& receipt) {
  if (!receipt.texts) return std::nullopt;
  auto name = host_save_directory_name(receipt.plan.project_id, receipt.plan.request.request_key);
  return name ? std::optional<std::string>(std::move(*name)) : std::nullopt;
}

bool stopped_status(std::string_view status) {
  return status == "conflict" || status == "rejected" || status == "failed";
}

core::Result<uint64_t> current_revision(StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  return project.project_revision;
}

core::Status check_revision(StoreHandle& store, const std::string& project_id, uint64_t expected) {
  KIV_TRY_ASSIGN(uint64_t current, current_revision(store, project_id));
  if (current != expected) return core::fail(core::Error::revision_conflict(expected, current));
  return {};
}

std::optional<std::string> reviewed_document_fingerprint(const Json& preview) {
  if (!preview.is_object()) return std::nullopt;
  const auto inner = preview.find("preview");
  if (inner == preview.end() || !inner->is_object()) return std::nullopt;
  const auto fingerprint = inner->find("fingerprint");
  if (fingerprint == inner->end() || !fingerprint->is_string()) return std::nullopt;
  return fingerprint->get<std::string>();
}

// The document writer's plan a document save's preview holds, its names read at `paths`' root.
core::Result<document::Plan> previewed_document_plan(const Backend::Document& backend,
                                                     const mutation::ProjectPaths& paths) {
  const auto inner = backend.preview.is_object() ? backend.preview.find("preview") : backend.preview.end();
  if (inner == backend.preview.end() || !inner->is_object() || !inner->contains("plan"))
    return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
  KIV_TRY_ASSIGN(document::Plan plan, core::codec::read<document::Plan>((*inner)["plan"]));
  return document::resolve_plan(std::move(plan), paths);
}

// Whether the save left anything behind besides its own directory: the
// proposal of its key, or the document writer's operation of its document
// key. An unchanged save never writes. A run holds the save's lock, so no
// other run of the key can be writing meanwhile.
core::Result<bool> wrote_anything(StoreHandle& store, const std::filesystem::path& root,
                                  const Receipt& receipt) {
  const Backend& backend = receipt.plan.backend;
  if (std::holds_alternative<Backend::Fields>(backend.value)) {
    KIV_TRY_ASSIGN(std::optional<store::mutation::MutationProposal> found,
                   store::mutation::find_proposal_by_request_key(store, receipt.plan.project_id,
                                                                 receipt.plan.request.request_key));
    return found.has_value();
  }
  if (const auto* doc = std::get_if<Backend::Document>(&backend.value)) {
    KIV_TRY_ASSIGN(document::DocumentOutcome inspected,
                   document::inspect_document(store, root, doc->input.request_key));
    KIV_TRY(inspected.completion);
    return inspected.view.value("found", true);
  }
  return false;
}

// Failures after which a submitted save that wrote nothing can never apply: its plan is bound to
// the revision it was accepted at and to the source bytes it read. (A recover that meets them
// settles by the protocol's one rule; its revision conflict comes from the caller's view and passes
// with a fresh revision.)
bool closes_unwritten_save(const core::Error& error) {
  return error.kind == core::ErrorKind::SourceConflict || error.kind == core::ErrorKind::RevisionConflict;
}

// The host save writer's part of the protocol. Its receipt holds itself, but for a field save's
// texts, which its plan holds and its file keeps beside it, each written once; the write is a field
// save's proposal driven to its application, or the document writer's request, each holding the
// save's locks as its own.
struct Writer {
  using Receipt = host_save::Receipt;
  using Outcome = mutation::Answer;
  struct Planned {
    Plan plan;
  };

  static constexpr mutation::WriterWords kWords{
      .prefix = "host-save-",
      .noun = "host save",
      .not_directory = "host save receipt directory is invalid",
      .file = {.oversized = "invalid or oversized host save receipt",
               .grew = "host save receipt grew beyond its bound"},
      .binding = kBindingRefusal,
      .different_request = "host request identity belongs to a different edit or actor",
      .pending = "inspect the existing host request and explicitly recover it",
      .pending_view = true,
      .not_found = "host save request",
      .not_accepted = "AI application requires the exact reviewed host preview"};
  static constexpr uint64_t kReceiptBound = host_save::kReceiptBound;
  static constexpr auto kKeyRule = mutation::RequestWriter::HostSave;
  static constexpr mutation::WriterKind kKind = mutation::WriterKind::HostSave;
  // A receipt starts below its bound, so that the outcomes its run adds always fit.
  static uint64_t new_receipt_bound() { return host_save::kReceiptBound - kOutcomeReserve; }

  static const std::string& receipt_fingerprint(const Receipt& receipt) {
    return receipt.preview_fingerprint;
  }
  static std::string plan_fingerprint(const Plan& plan) { return fingerprint_plan(plan); }
  static constexpr std::array<std::string_view, 3> kPhases{
      mutation::kPhasePrepared, mutation::kPhaseCompleted, mutation::kPhaseNoChange};
  static core::Status check_form(const Receipt& receipt) {
    const Plan& plan = receipt.plan;
    if (plan.version != 1 || fingerprint_value(plan.project_id, plan.request) != plan.request_hash)
      return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
    return validate_host_save_request(plan.request);
  }
  static bool same_request(const Receipt& receipt, const HostSaveRequest& request, const mutation::Review&) {
    return fingerprint_value(receipt.plan.project_id, request) == receipt.plan.request_hash;
  }

  static Plan portable(Plan plan, const mutation::ProjectPaths& paths) {
    return portable_plan(std::move(plan), paths);
  }
  static Plan resolved(Plan plan, const mutation::ProjectPaths& paths) {
    return resolved_plan(std::move(plan), paths);
  }

  static core::Status screen(const HostSaveRequest& request) { return validate_host_save_request(request); }
  static core::Result<Planned> plan(const mutation::Planning& planning, const HostSaveRequest& request,
                                    std::optional<uint64_t> expected_revision) {
    KIV_TRY(check_revision(planning.store, planning.project.project.id, expected_revision.value_or(0)));
    KIV_TRY_ASSIGN(Plan plan, prepare_backend(planning.store, planning.root(), request, &planning.reads));
    return Planned{std::move(plan)};
  }
  // The revision the save was planned at, then the reviewed preview: required of every origin
  // but a person's, who may save unreviewed.
  static core::Status check_accept(const Planned& planned, const std::string& fingerprint,
                                   const mutation::Review& review, const HostSaveRequest& request) {
    const uint64_t expected = review.revision.value_or(0);
    if (planned.plan.project_revision != expected)
      return core::fail(core::Error::revision_conflict(expected, planned.plan.project_revision));
    // The reviewed fingerprint as the preview's JSON gives it (bare hex) or as its text writes it
    // ("sha256:").
    const bool accepted = review.preview
                              ? *review.preview == fingerprint || *review.preview == "sha256:" + fingerprint
                              : request.actor.origin == core::HostEditOrigin::Human;
    if (!accepted) return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }
  // The locks of what the save writes: a field save's source, or the document writer's request,
  // path and source.
  static mutation::WriteLocks write_locks(const Plan& plan, const std::string&,
                                          const mutation::ProjectPaths& paths, bool) {
    mutation::WriteLocks locks;
    if (const auto* fields = std::get_if<Backend::Fields>(&plan.backend.value)) {
      locks.files.push_back(
          fmt::format("{}.lock", core::ulid::canonical(fields->patch.target.meta.source_ref.source_id)));
    } else if (const auto* doc = std::get_if<Backend::Document>(&plan.backend.value)) {
      if (auto request = document::document_request_lock(plan.project_id, doc->input.request_key))
        locks.requests.push_back(std::move(*request));
      if (auto planned = previewed_document_plan(*doc, paths))
        locks.files = document::document_write_locks(*planned).files;
    }
    return locks;
  }
  // Under the locks: the source a field save was planned from is still current, a document still
  // the one its preview read.
  static core::Status before_receipt(const mutation::Planning& planning, const Planned& planned) {
    const Backend& backend = planned.plan.backend;
    if (const auto* fields = std::get_if<Backend::Fields>(&backend.value)) {
      KIV_TRY_ASSIGN(store::records::Source source,
                     store::sources::find_active_source(planning.store, planned.plan.project_id,
                                                        fields->patch.target.meta.source_ref.source_id));
      KIV_TRY(source::proposals::check_proposal_source_current(planning.root(), source, fields->patch));
    } else if (const auto* doc = std::get_if<Backend::Document>(&backend.value)) {
      KIV_TRY_ASSIGN(document::Plan plan, previewed_document_plan(*doc, planning.paths));
      KIV_TRY_ASSIGN(std::optional<std::string> current,
                     document::check_document_mapping(planning.root(), plan));
      if (current != plan.before_fingerprint)
        return core::fail(core::Error::source_conflict(std::string(kObsoleteFingerprint)));
    }
    return {};
  }
  // The accepted receipt: its preview fingerprint, and the digests its file names its texts by,
  // taken once for all its saves.
  static void record_fingerprint(Receipt& receipt, const std::string& fingerprint) {
    receipt.preview_fingerprint = fingerprint;
    receipt.texts = kept_texts_of(receipt.plan);
  }
  static Receipt file_form(Receipt receipt) { return receipt_file_form(std::move(receipt)); }
  static core::Status attached(Receipt& receipt, int directory) {
    return attach_kept_texts(receipt, directory);
  }
  static Receipt largest(Receipt receipt) {
    receipt.proposal_id = std::string(26, 'Z');
    return receipt;
  }
  // A field save's texts, each in the file its receipt names it by.
  static std::vector<mutation::Snapshot> snapshots(const Planned& planned) {
    const auto* fields = std::get_if<Backend::Fields>(&planned.plan.backend.value);
    const std::optional<KeptTexts> texts = kept_texts_of(planned.plan);
    if (!fields || !texts) return {};
    std::vector<mutation::Snapshot> out{{.name = mutation::kept_text_name(texts->before),
                                         .bytes = fields->before_text,
                                         .bound = kReceiptBound}};
    if (texts->after != texts->before)
      out.push_back({.name = mutation::kept_text_name(texts->after),
                     .bytes = fields->after_text,
                     .bound = kReceiptBound});
    return out;
  }

  // The save applied by its backend: a field save's proposal driven to its application, the document
  // writer's request, or an unchanged save checked once more.
  static mutation::Steps<Writer> steps(const Receipt& receipt) {
    static constexpr mutation::Step<Writer> kApplied[] = {
        {mutation::kPhasePrepared, mutation::kPhaseCompleted, &apply}};
    static constexpr mutation::Step<Writer> kUnchanged[] = {
        {mutation::kPhasePrepared, mutation::kPhaseNoChange, &apply}};
    if (std::holds_alternative<Backend::NoChange>(receipt.plan.backend.value))
      return mutation::checked_steps<kUnchanged>();
    return mutation::checked_steps<kApplied>();
  }
  static core::Status apply(mutation::Run<Writer>& run);

  static Json view(const Receipt& receipt, bool recorded) {
    return host_save_outcome_view(receipt, recorded);
  }
  static bool stopped(const Receipt& receipt) { return host_save_stopped(receipt); }
  // A failed submission of a save that wrote nothing and whose failure it can never get past gives
  // its key back: the directory goes, so that the key stands as if the save had never been
  // accepted, and the submission answers with the plain failure. (A recover settles as every
  // writer's does, by what the save left: nothing at all, and it is withdrawn.)
  static core::Result<Outcome> written(mutation::Run<Writer>& run, const core::Status& status) {
    Json view = host_save_outcome_view(run.receipt, false);
    view["source_write_performed"] = run.progress.source_write_performed;
    view["runtime_write_performed"] = true;
    if (status) return HostSaveOutcome{std::move(view), status};
    view["ok"] = false;
    if (view["status"] != "requires_review") {
      view["status"] = mutation::kPendingRecovery;
      view["write_outcome"] = mutation::kPendingRecovery;
    }
    view["error"] = core::codec::to_json(core::render_report(status.error()));
    if (!run.recovering && closes_unwritten_save(status.error())) {
      const Receipt& receipt = run.receipt;
      auto wrote = wrote_anything(run.store, run.root(), receipt);
      auto name = host_save_directory_name(receipt.plan.project_id, receipt.plan.request.request_key);
      if (wrote && !*wrote && name && mutation::withdraw_directory(run.root(), *name))
        return core::fail(status.error());
    }
    return HostSaveOutcome{std::move(view), status};
  }

  static std::vector<std::string> written_sources(const Plan& plan) {
    if (const auto* fields = std::get_if<Backend::Fields>(&plan.backend.value))
      return {fields->patch.target.meta.source_ref.source_id};
    if (const auto* doc = std::get_if<Backend::Document>(&plan.backend.value)) {
      auto planned = previewed_document_plan(*doc, mutation::ProjectPaths(plan.root));
      if (planned && planned->source) return {planned->source->id};
    }
    return {};
  }
  static std::optional<std::string> own_proposal(const Receipt& receipt) { return receipt.proposal_id; }
  // What a save left besides its directory is its proposal or its document request: with neither,
  // it wrote nothing; a proposal a review ended stops the save by the save's own rule.
  static core::Result<mutation::Found> found(mutation::Run<Writer>& run) {
    const Plan& plan = run.receipt.plan;
    if (std::holds_alternative<Backend::Fields>(plan.backend.value)) {
      KIV_TRY_ASSIGN(std::optional<store::mutation::MutationProposal> proposal,
                     store::mutation::find_proposal_by_request_key(run.store, plan.project_id,
                                                                   plan.request.request_key));
      if (proposal && stopped_status(core::codec::enum_name(proposal->status)))
        return mutation::Found::Stopped;
    }
    KIV_TRY_ASSIGN(bool wrote, wrote_anything(run.store, run.root(), run.receipt));
    return wrote ? mutation::Found::Unknown : mutation::Found::Absent;
  }
  static std::vector<std::string> review_files(const mutation::Run<Writer>& run);
  static core::Result<Outcome> inspected(StoreHandle& store, const mutation::LocatedProject& located,
                                         const mutation::HeldReceipt<Receipt, Plan>& held);

  // The hooks it overrides.
  static constexpr mutation::WriterHooks<Writer> kHooks{.receipt_fingerprint = &receipt_fingerprint,
                                                        .same_request = &same_request,
                                                        .largest = &largest,
                                                        .record_fingerprint = &record_fingerprint,
                                                        .plan_fingerprint = &plan_fingerprint,
                                                        .check_form = &check_form,
                                                        .check_accept = &check_accept,
                                                        .before_receipt = &before_receipt,
                                                        .written = &written,
                                                        .written_sources = &written_sources,
                                                        .own_proposal = &own_proposal,
                                                        .stopped = &stopped,
                                                        .found = &found,
                                                        .review_files = &review_files,
                                                        .new_receipt_bound = &new_receipt_bound,
                                                        .file_form = &file_form,
                                                        .attached = &attached};
};

using Protocol = mutation::Protocol<Writer>;

// The review steps of a field save's proposal, each at the revision the one
// before left, until it is applied, stops, or a step fails.
core::Status drive_proposal(mutation::Run<Writer>& run, store::mutation::MutationProposal proposal) {
  Receipt& receipt = run.receipt;
  const HostSaveRequest& request = receipt.plan.request;
  const std::string actor = request.actor.host + ":" + request.actor.subject;
  for (;;) {
    using core::mutation::ProposalStatus;
    proposal::ReviewAction action = proposal::ReviewAction::Submit;
    switch (proposal.status) {
      case ProposalStatus::Draft:
        break;
      case ProposalStatus::Ready:
        action = proposal::ReviewAction::Approve;
        break;
      case ProposalStatus::Approved: {
        KIV_TRY_ASSIGN(std::optional<store::mutation::ApplyAttempt> attempt,
                       store::mutation_apply::latest_attempt_of_proposal(run.store, receipt.plan.project_id,
                                                                         proposal.id));
        action = attempt ? proposal::ReviewAction::Recover : proposal::ReviewAction::Apply;
        break;
      }
      case ProposalStatus::Applied:
        return {};
      case ProposalStatus::Conflict:
      case ProposalStatus::Rejected:
      case ProposalStatus::Failed:
        // A review elsewhere ended the proposal: the receipt records it, so the save is over for
        // every reader of its receipt (the doctor's listing too), not pending for good.
        if (!host_save_stopped(receipt)) {
          Json outcome = receipt.outcome && receipt.outcome->is_object() ? *receipt.outcome : Json::object();
          outcome["proposal"] = store::mutation::proposal_to_json(proposal);
          receipt.outcome = std::move(outcome);
          KIV_TRY(run.save());
        }
        return core::fail(core::Error::source_conflict(std::string(kTerminal)));
    }
    KIV_TRY_ASSIGN(proposal::ProposalApplyResponse response,
                   proposal::review_proposal(run.store, run.root(),
                                             {.proposal_id = proposal.id,
                                              .actor = actor,
                                              .reason = request.reason,
                                              .expected_revision = receipt.project_revision,
                                              .action = action,
                                              .kept_texts = kept_texts_directory(receipt)},
                                             &run.reads()));
    KIV_TRY_ASSIGN(Json outcome, proposal::serialize_apply_response(response));
    receipt.outcome = std::move(outcome);
    receipt.project_revision = response.project_revision;
    if (response.source_write_performed.value_or(false)) run.progress.source_write_performed = true;
    KIV_TRY(run.save());
    if (response.error) return core::fail(std::move(*response.error));
    proposal = std::move(response.proposal);
  }
}

// The reviewed patch bound to its source as the store records it now, when
// that is the version it was made from: the same bytes under the same
// configuration, recorded anew (projected again, or moved with the project
// folder), as the store's open proposals follow it.
core::mutation::MutationPatch bound_as_recorded(core::mutation::MutationPatch patch,
                                                const store::records::Source& source) {
  core::SourceRef& bound = patch.target.meta.source_ref;
  if (bound.source_id == source.id && bound.source_fingerprint == source.fingerprint &&
      core::json::json_equal(patch.source_config, source.config))
    bound.source_revision = source.revision;
  return patch;
}

core::Status apply_fields(mutation::Run<Writer>& run, const Backend::Fields& backend) {
  Receipt& receipt = run.receipt;
  const std::string& project_id = receipt.plan.project_id;
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(run.store, project_id,
                                                    backend.patch.target.meta.source_ref.source_id));
  // A source the store has not indexed as it stands (a rebound folder before its reindex, say) is
  // no reason to review the save again: once reindexed, the recover goes on.
  if (source.freshness != core::SourceFreshness::Fresh)
    return core::fail(core::Error::source_stale(
        "the host save's source is not indexed as it stands; run kiv status to reindex the sources, then "
        "recover the save again"));
  const core::mutation::MutationPatch patch = bound_as_recorded(backend.patch, source);
  KIV_TRY_ASSIGN(
      std::optional<store::mutation::MutationProposal> found,
      store::mutation::find_proposal_by_request_key(run.store, project_id, receipt.plan.request.request_key));
  store::mutation::MutationProposal proposal;
  if (found) {
    KIV_TRY_ASSIGN(core::mutation::MutationPatch stored,
                   core::mutation::decode_bound_proposal(store::records::core_proposal(*found)));
    // The same change of the same bytes; where its source lay and its revision then are the store's.
    core::mutation::MutationPatch reviewed = patch;
    reviewed.target.meta.source_ref.locator = stored.target.meta.source_ref.locator;
    reviewed.target.meta.source_ref.source_revision = stored.target.meta.source_ref.source_revision;
    if (!core::json::json_equal(core::codec::to_json(stored), core::codec::to_json(reviewed)))
      return core::fail(core::Error::source_conflict("saved host proposal differs from the reviewed patch"));
    proposal = std::move(*found);
  } else {
    KIV_TRY(source::proposals::check_proposal_source_current(run.root(), source, patch));
    KIV_TRY(source_gate::evaluate_ordinary_completion(run.store, run.root(), project_id, source, patch));
    KIV_TRY_ASSIGN(auto created, proposal::create_bound_proposal(run.store, project_id, run.expected_revision,
                                                                 source, patch, std::nullopt));
    proposal = std::move(created.proposal);
  }
  receipt.proposal_id = proposal.id;
  KIV_TRY_ASSIGN(receipt.project_revision, current_revision(run.store, project_id));
  KIV_TRY(run.save());
  return drive_proposal(run, std::move(proposal));
}

core::Status apply_document(mutation::Run<Writer>& run, const Backend::Document& backend) {
  Receipt& receipt = run.receipt;
  KIV_TRY_ASSIGN(document::DocumentOutcome inspected,
                 document::inspect_document(run.store, run.root(), backend.input.request_key));
  KIV_TRY(inspected.completion);
  const bool found = inspected.view.value("found", false);
  core::Result<document::DocumentOutcome> written = [&]() -> core::Result<document::DocumentOutcome> {
    if (found) {
      if (!run.recovering)
        return core::fail(core::Error::mutation_conflict(
            "document request already exists; explicitly recover the host save"));
      return document::recover_document(run.store, run.root(), backend.input.request_key,
                                        run.expected_revision);
    }
    return document::preview_or_accept_document(run.store, run.root(), backend.input, true,
                                                reviewed_document_fingerprint(backend.preview),
                                                run.expected_revision);
  }();
  if (!written) return core::fail(std::move(written.error()));
  const auto flag = written->view.find("source_write_performed");
  if (flag != written->view.end() && flag->is_boolean() && flag->get<bool>())
    run.progress.source_write_performed = true;
  KIV_TRY_ASSIGN(receipt.project_revision, current_revision(run.store, receipt.plan.project_id));
  receipt.outcome = written->view;
  // A completed request is recorded with the save's own completion, in one write.
  if (written->completion) return {};
  KIV_TRY(run.save());
  return written->completion;
}

core::Status apply_no_change(mutation::Run<Writer>& run) {
  const core::Error moved =
      core::Error::source_conflict("unchanged save no longer matches current source facts");
  auto again = prepare_backend(run.store, run.root(), run.receipt.plan.request, &run.reads());
  // A source that changed since the save was planned no longer matches the host's fingerprint either.
  if (!again && (again.error().kind == core::ErrorKind::SourceConflict ||
                 again.error().kind == core::ErrorKind::SourceStale))
    return core::fail(moved);
  if (!again) return core::fail(std::move(again.error()));
  if (!std::holds_alternative<Backend::NoChange>(again->backend.value)) return core::fail(moved);
  return {};
}

core::Status Writer::apply(mutation::Run<Writer>& run) {
  const Backend backend = run.receipt.plan.backend;
  if (const auto* fields = std::get_if<Backend::Fields>(&backend.value)) return apply_fields(run, *fields);
  if (const auto* doc = std::get_if<Backend::Document>(&backend.value)) return apply_document(run, *doc);
  return apply_no_change(run);
}

std::vector<std::string> Writer::review_files(const mutation::Run<Writer>& run) {
  const Plan& plan = run.receipt.plan;
  if (const auto* fields = std::get_if<Backend::Fields>(&plan.backend.value)) {
    auto path = source::locator::path_for_file_url(fields->patch.target.meta.source_ref.locator);
    if (path) return {run.paths.portable_path(path->string())};
  } else if (const auto* doc = std::get_if<Backend::Document>(&plan.backend.value)) {
    if (auto planned = previewed_document_plan(*doc, run.paths))
      return {run.paths.portable_path(planned->path)};
  }
  return {};
}

core::Result<HostSaveOutcome> Writer::inspected(StoreHandle& store, const mutation::LocatedProject& located,
                                                const mutation::HeldReceipt<Receipt, Plan>& held) {
  const Receipt& receipt = held.receipt;
  Json view = host_save_outcome_view(receipt, true);
  view["found"] = true;
  view["read_only"] = true;
  KIV_TRY_ASSIGN(std::optional<store::mutation::MutationProposal> proposal,
                 store::mutation::find_proposal_by_request_key(store, located.project.id,
                                                               receipt.plan.request.request_key));
  if (proposal) {
    view["current_proposal"] = store::mutation::proposal_to_json(*proposal);
    if (receipt.phase == mutation::kPhasePrepared &&
        stopped_status(core::codec::enum_name(proposal->status))) {
      view["status"] = "requires_review";
      view["write_outcome"] = "stopped";
    }
  }
  const std::filesystem::path& root = held.paths.root();
  if (const auto* fields = std::get_if<Backend::Fields>(&receipt.plan.backend.value)) {
    std::string state = "unavailable_or_registration_changed";
    auto source = store::sources::find_active_source(store, located.project.id,
                                                     fields->patch.target.meta.source_ref.source_id);
    if (source && core::json::json_equal(source->config, fields->patch.source_config)) {
      if (auto current = source::proposals::load_proposal_source(root, *source))
        state = mutation::file_state_word(current->snapshot.fingerprint,
                                          core::hash::sha256_fingerprint(fields->before_text),
                                          core::hash::sha256_fingerprint(fields->after_text));
    }
    view["current_source"] = state;
  } else if (const auto* doc = std::get_if<Backend::Document>(&receipt.plan.backend.value)) {
    KIV_TRY_ASSIGN(document::DocumentOutcome current,
                   document::inspect_document(store, root, doc->input.request_key));
    KIV_TRY(current.completion);
    view["current_document"] = std::move(current.view);
  }
  return HostSaveOutcome{std::move(view), {}};
}

}  // namespace

bool host_save_stopped(const Receipt& receipt) {
  if (receipt.phase != mutation::kPhasePrepared || !receipt.outcome || !receipt.outcome->is_object())
    return false;
  const auto proposal = receipt.outcome->find("proposal");
  if (proposal == receipt.outcome->end() || !proposal->is_object()) return false;
  const auto status = proposal->find("status");
  return status != proposal->end() && status->is_string() && stopped_status(status->get<std::string>());
}

core::Json host_save_outcome_view(const Receipt& receipt, bool recorded) {
  const Plan& plan = receipt.plan;
  Json view = Protocol::receipt_view(receipt, recorded);
  // A save whose proposal stopped is over, and waits for its review.
  if (host_save_stopped(receipt)) {
    view["status"] = "requires_review";
    view["write_outcome"] = "stopped";
  }
  view["actor"] = core::codec::to_json(plan.request.actor);
  view["provenance_is_authentication"] = false;
  view["proposal_id"] = receipt.proposal_id ? Json(*receipt.proposal_id) : Json(nullptr);
  view["outcome"] = receipt.outcome ? *receipt.outcome : Json(nullptr);
  return view;
}

core::Result<HostSaveOutcome> submit_host_save(StoreHandle& store, const std::filesystem::path& root,
                                               const HostSaveRequest& request, uint64_t expected_revision,
                                               const std::optional<std::string>& expected_preview) {
  return Protocol::accept(store, root, request, {.preview = expected_preview, .revision = expected_revision});
}

core::Result<HostSaveOutcome> recover_host_save(StoreHandle& store, const std::filesystem::path& root,
                                                std::string_view request_key, uint64_t expected_revision) {
  return Protocol::recover(store, root, request_key, expected_revision);
}

core::Result<Json> inspect_host_save(StoreHandle& store, const std::filesystem::path& root,
                                     std::string_view request_key) {
  KIV_TRY_ASSIGN(HostSaveOutcome inspected, Protocol::inspect(store, root, request_key));
  return std::move(inspected.view);
}

core::Result<std::optional<Receipt>> load_host_save_receipt(const std::filesystem::path& root,
                                                            std::string_view project_id,
                                                            std::string_view request_key) {
  KIV_TRY_ASSIGN(auto held, Protocol::load(root, project_id, request_key));
  if (!held) return std::optional<Receipt>{};
  return std::optional<Receipt>{std::move(held->receipt)};
}

core::Result<std::vector<mutation::ListedReceipt>> list_host_saves(const std::filesystem::path& root,
                                                                   std::string_view project_id) {
  return Protocol::list(root, project_id);
}

}  // namespace kiv::runtime::host_save
