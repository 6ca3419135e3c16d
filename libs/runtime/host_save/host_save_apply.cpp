#include "runtime/host_save/host_save_apply.hpp"

#include <fmt/format.h>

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
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/source_gate/action_sources.hpp"
#include "source/access/exact_read.hpp"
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

struct Located {
  std::filesystem::path root;  // canonical
  store::sources::ProjectRecord project;
};
core::Result<Located> locate(StoreHandle& store, const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, canonical));
  return Located{std::filesystem::path(std::move(canonical)), std::move(project)};
}

core::Result<mutation::SourceLockGuard> save_lock(const std::filesystem::path& root,
                                                  const std::string& name) {
  return mutation::check_source_lock(root, name + ".lock", std::nullopt);
}

// What one application run did, for its view.
struct Progress {
  bool source_write_performed = false;
};

// The review steps of a field save's proposal, each at the revision the one
// before left, until it is applied, stops, or a step fails.
core::Status drive_proposal(StoreHandle& store, const std::filesystem::path& root, int directory,
                            Receipt& receipt, store::mutation::MutationProposal proposal,
                            Progress& progress) {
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
        KIV_TRY_ASSIGN(
            std::optional<store::mutation::ApplyAttempt> attempt,
            store::mutation_apply::latest_attempt_of_proposal(store, receipt.plan.project_id, proposal.id));
        action = attempt ? proposal::ReviewAction::Recover : proposal::ReviewAction::Apply;
        break;
      }
      case ProposalStatus::Applied:
        receipt.phase = std::string(mutation::kPhaseCompleted);
        return write_host_save_receipt(directory, receipt);
      case ProposalStatus::Conflict:
      case ProposalStatus::Rejected:
      case ProposalStatus::Failed:
        return core::fail(core::Error::source_conflict(std::string(kTerminal)));
    }
    KIV_TRY_ASSIGN(proposal::ProposalApplyResponse response,
                   proposal::review_proposal(store, root,
                                             {.proposal_id = proposal.id,
                                              .actor = actor,
                                              .reason = request.reason,
                                              .expected_revision = receipt.project_revision,
                                              .action = action}));
    KIV_TRY_ASSIGN(Json outcome, proposal::serialize_apply_response(response));
    receipt.outcome = std::move(outcome);
    receipt.project_revision = response.project_revision;
    if (response.source_write_performed.value_or(false)) progress.source_write_performed = true;
    KIV_TRY(write_host_save_receipt(directory, receipt));
    if (response.error) return core::fail(std::move(*response.error));
    proposal = std::move(response.proposal);
  }
}

core::Status apply_fields(StoreHandle& store, const std::filesystem::path& root, int directory,
                          Receipt& receipt, const Backend::Fields& backend, uint64_t expected_revision,
                          Progress& progress) {
  const std::string& project_id = receipt.plan.project_id;
  const core::mutation::MutationPatch& patch = backend.patch;
  KIV_TRY_ASSIGN(
      std::optional<store::mutation::MutationProposal> found,
      store::mutation::find_proposal_by_request_key(store, project_id, receipt.plan.request.request_key));
  store::mutation::MutationProposal proposal;
  if (found) {
    KIV_TRY_ASSIGN(core::mutation::MutationPatch stored,
                   core::mutation::decode_bound_proposal(store::records::core_proposal(*found)));
    if (!core::json::json_equal(core::codec::to_json(stored), core::codec::to_json(patch)))
      return core::fail(core::Error::source_conflict("saved host proposal differs from the reviewed patch"));
    proposal = std::move(*found);
  } else {
    KIV_TRY_ASSIGN(
        store::records::Source source,
        store::sources::find_active_source(store, project_id, patch.target.meta.source_ref.source_id));
    KIV_TRY(source::proposals::check_proposal_source_current(root, source, patch));
    KIV_TRY(source_gate::evaluate_ordinary_completion(store, root, project_id, source, patch));
    KIV_TRY_ASSIGN(auto created, proposal::create_bound_proposal(store, project_id, expected_revision, source,
                                                                 patch, std::nullopt));
    proposal = std::move(created.proposal);
  }
  receipt.proposal_id = proposal.id;
  KIV_TRY_ASSIGN(receipt.project_revision, current_revision(store, project_id));
  KIV_TRY(write_host_save_receipt(directory, receipt));
  return drive_proposal(store, root, directory, receipt, std::move(proposal), progress);
}

std::optional<std::string> reviewed_document_fingerprint(const Json& preview) {
  if (!preview.is_object()) return std::nullopt;
  const auto inner = preview.find("preview");
  if (inner == preview.end() || !inner->is_object()) return std::nullopt;
  const auto fingerprint = inner->find("fingerprint");
  if (fingerprint == inner->end() || !fingerprint->is_string()) return std::nullopt;
  return fingerprint->get<std::string>();
}

core::Status apply_document(StoreHandle& store, const std::filesystem::path& root, int directory,
                            Receipt& receipt, const Backend::Document& backend, uint64_t expected_revision,
                            bool recovering, Progress& progress) {
  KIV_TRY_ASSIGN(document::DocumentOutcome inspected,
                 document::inspect_document(store, root, backend.input.request_key));
  KIV_TRY(inspected.completion);
  const bool found = inspected.view.value("found", false);
  core::Result<document::DocumentOutcome> written = [&]() -> core::Result<document::DocumentOutcome> {
    if (found) {
      if (!recovering)
        return core::fail(core::Error::mutation_conflict(
            "document request already exists; explicitly recover the host save"));
      return document::recover_document(store, root, backend.input.request_key, expected_revision);
    }
    return document::preview_or_accept_document(
        store, root, backend.input, true, reviewed_document_fingerprint(backend.preview), expected_revision);
  }();
  if (!written) return core::fail(std::move(written.error()));
  const auto flag = written->view.find("source_write_performed");
  if (flag != written->view.end() && flag->is_boolean() && flag->get<bool>())
    progress.source_write_performed = true;
  KIV_TRY_ASSIGN(receipt.project_revision, current_revision(store, receipt.plan.project_id));
  receipt.outcome = written->view;
  if (written->completion) receipt.phase = std::string(mutation::kPhaseCompleted);
  KIV_TRY(write_host_save_receipt(directory, receipt));
  return written->completion;
}

core::Status apply_no_change(StoreHandle& store, const std::filesystem::path& root, int directory,
                             Receipt& receipt) {
  const core::Error moved =
      core::Error::source_conflict("unchanged save no longer matches current source facts");
  auto again = prepare_backend(store, root, receipt.plan.request);
  // A source that changed since the save was planned no longer matches the host's fingerprint either.
  if (!again && (again.error().kind == core::ErrorKind::SourceConflict ||
                 again.error().kind == core::ErrorKind::SourceStale))
    return core::fail(moved);
  if (!again) return core::fail(std::move(again.error()));
  if (!std::holds_alternative<Backend::NoChange>(again->backend.value)) return core::fail(moved);
  receipt.phase = std::string(mutation::kPhaseNoChange);
  return write_host_save_receipt(directory, receipt);
}

core::Status apply_steps(StoreHandle& store, const std::filesystem::path& root, int directory,
                         Receipt& receipt, uint64_t expected_revision, bool recovering, Progress& progress) {
  KIV_TRY(check_revision(store, receipt.plan.project_id, expected_revision));
  const Backend backend = receipt.plan.backend;
  if (const auto* fields = std::get_if<Backend::Fields>(&backend.value))
    return apply_fields(store, root, directory, receipt, *fields, expected_revision, progress);
  if (const auto* doc = std::get_if<Backend::Document>(&backend.value))
    return apply_document(store, root, directory, receipt, *doc, expected_revision, recovering, progress);
  return apply_no_change(store, root, directory, receipt);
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

// Failures after which a save that wrote nothing can never apply: its plan is
// bound to the revision it was accepted at and to the source bytes it read.
// Only a submission's own revision conflict counts; a recover's comes from
// the caller's view and passes with a fresh revision.
enum class Run : uint8_t { Submission, Recovery };
bool closes_unwritten_save(const core::Error& error, Run run) {
  return error.kind == core::ErrorKind::SourceConflict ||
         (run == Run::Submission && error.kind == core::ErrorKind::RevisionConflict);
}

// Takes the save's directory away: renamed to a hidden name, which nothing
// reads, then removed. A crash in between leaves only that hidden name.
core::Status withdraw_directory(const std::filesystem::path& root, const std::string& name) {
  KIV_TRY_ASSIGN(platform::UniqueFd area, mutation::open_runtime_dir(root));
  const std::string hidden = ".withdrawn-" + core::ulid::generate_now();
  KIV_TRY(platform::rename_no_replace_at(area.get(), name, area.get(), hidden));
  KIV_TRY(platform::fsync_fd(area.get()));
  std::error_code ignored;
  std::filesystem::remove_all(root / ".kiv" / "mutations" / hidden, ignored);
  return {};
}

// A failed run of a save that wrote nothing and whose failure it can never
// get past gives its key back: the directory goes, so that the key stands as
// if the save had never been accepted. Nothing when the save stays as it is.
std::optional<core::Error> withdraw_unwritten(StoreHandle& store, const std::filesystem::path& root,
                                              const std::string& name, const Receipt& receipt,
                                              const HostSaveOutcome& outcome, Run run) {
  if (outcome.completion || !closes_unwritten_save(outcome.completion.error(), run)) return std::nullopt;
  auto wrote = wrote_anything(store, root, receipt);
  if (!wrote || *wrote || !withdraw_directory(root, name)) return std::nullopt;
  return outcome.completion.error();
}

// A new mutation directory holding the prepared receipt, published whole.
core::Result<platform::UniqueFd> publish_directory(const std::filesystem::path& root, const std::string& name,
                                                   const Receipt& receipt) {
  KIV_TRY(check_new_receipt_bound(receipt));
  KIV_TRY_ASSIGN(mutation::PreparingDirectory directory, mutation::prepare_mutation_directory(root));
  KIV_TRY(mutation::write_new_file(directory.fd(), "receipt.json", core::codec::to_pretty_text(receipt)));
  return std::move(directory).publish(name);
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
  const bool stopped = host_save_stopped(receipt);
  const bool prepared = receipt.phase == mutation::kPhasePrepared;
  Json view = Json::object();
  view["ok"] = !prepared;
  view["status"] = stopped    ? "requires_review"
                   : prepared ? std::string(mutation::kPendingRecovery)
                              : receipt.phase;
  view["write_outcome"] = stopped    ? "stopped"
                          : prepared ? std::string(mutation::kPendingRecovery)
                          : receipt.phase == mutation::kPhaseNoChange ? "no_change"
                                                                      : "applied";
  view["project_id"] = receipt.plan.project_id;
  view["project_revision"] = receipt.project_revision;
  view["request_key"] = receipt.plan.request.request_key;
  view["actor"] = core::codec::to_json(receipt.plan.request.actor);
  view["provenance_is_authentication"] = false;
  view["proposal_id"] = receipt.proposal_id ? Json(*receipt.proposal_id) : Json(nullptr);
  view["preview_fingerprint"] = receipt.preview_fingerprint;
  view["already_recorded"] = recorded;
  view["historical_outcome"] = recorded;
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = false;
  view["outcome"] = receipt.outcome ? *receipt.outcome : Json(nullptr);
  // A loaded receipt's key passed the key check, so its name is there.
  if (auto name = host_save_directory_name(receipt.plan.project_id, receipt.plan.request.request_key))
    view["recovery_directory"] = ".kiv/mutations/" + *name;
  return view;
}

HostSaveOutcome withdrawn_outcome(const Receipt& receipt, core::Error cause) {
  core::Error error = core::Error::with_text(
      cause.kind,
      fmt::format("{}; the host save wrote nothing and was withdrawn, so its request key is free for a new "
                  "preview",
                  cause.text));
  Json view = host_save_outcome_view(receipt, false);
  view["ok"] = false;
  view["status"] = std::string(kWithdrawn);
  view["write_outcome"] = "not_applied";
  view["runtime_write_performed"] = true;
  view["recovery_directory"] = nullptr;
  view["error"] = core::codec::to_json(core::render_report(error));
  return HostSaveOutcome{std::move(view), core::fail(std::move(error))};
}

HostSaveOutcome apply_host_save(StoreHandle& store, const std::filesystem::path& root, int directory,
                                Receipt receipt, uint64_t expected_revision, bool recovering) {
  Progress progress;
  core::Status applied =
      apply_steps(store, root, directory, receipt, expected_revision, recovering, progress);
  Json view = host_save_outcome_view(receipt, false);
  view["source_write_performed"] = progress.source_write_performed;
  view["runtime_write_performed"] = true;
  if (!applied) {
    view["ok"] = false;
    if (view["status"] != "requires_review") {
      view["status"] = mutation::kPendingRecovery;
      view["write_outcome"] = mutation::kPendingRecovery;
    }
    view["error"] = core::codec::to_json(core::render_report(applied.error()));
  }
  return HostSaveOutcome{std::move(view), std::move(applied)};
}

core::Result<HostSaveOutcome> submit_host_save(StoreHandle& store, const std::filesystem::path& root_path,
                                               const HostSaveRequest& request, uint64_t expected_revision,
                                               const std::optional<std::string>& expected_preview) {
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root_path));
  KIV_TRY(validate_host_save_request(request));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord located,
                 source::project::find_project_by_root(store, canonical));
  const std::filesystem::path root(canonical);
  KIV_TRY_ASSIGN(std::string name, host_save_directory_name(located.id, request.request_key));
  KIV_TRY_ASSIGN(mutation::SourceLockGuard guard, save_lock(root, name));

  KIV_TRY_ASSIGN(std::optional<Receipt> existing,
                 load_host_save_receipt(root, located.id, request.request_key));
  if (existing) {
    if (fingerprint_value(located.id, request) != existing->plan.request_hash)
      return core::fail(
          core::Error::source_conflict("host request identity belongs to a different edit or actor"));
    core::Status status;
    if (existing->phase == mutation::kPhasePrepared)
      status = core::fail(
          core::Error::mutation_conflict("inspect the existing host request and explicitly recover it"));
    return HostSaveOutcome{host_save_outcome_view(*existing, true), std::move(status)};
  }

  KIV_TRY(check_revision(store, located.id, expected_revision));
  KIV_TRY_ASSIGN(Plan plan, prepare_backend(store, root, request));
  const std::string fingerprint = fingerprint_plan(plan);
  if (plan.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, plan.project_revision));
  // The reviewed fingerprint as the preview's JSON gives it (bare hex) or as its text writes it ("sha256:").
  const bool accepted = expected_preview
                            ? *expected_preview == fingerprint || *expected_preview == "sha256:" + fingerprint
                            : request.actor.origin == core::HostEditOrigin::Human;
  if (!accepted)
    return core::fail(
        core::Error::source_conflict("AI application requires the exact reviewed host preview"));

  Receipt receipt{.plan = std::move(plan),
                  .preview_fingerprint = fingerprint,
                  .phase = std::string(mutation::kPhasePrepared),
                  .project_revision = expected_revision,
                  .proposal_id = std::nullopt,
                  .outcome = std::nullopt};
  KIV_TRY_ASSIGN(platform::UniqueFd directory, publish_directory(root, name, receipt));
  HostSaveOutcome applied = apply_host_save(store, root, directory.get(), receipt, expected_revision, false);
  // A save that lost a race with another writer ends as a plain refusal with nothing left behind.
  if (auto lost = withdraw_unwritten(store, root, name, receipt, applied, Run::Submission))
    return core::fail(std::move(*lost));
  return applied;
}

core::Result<HostSaveOutcome> recover_host_save(StoreHandle& store, const std::filesystem::path& root_path,
                                                std::string_view request_key, uint64_t expected_revision) {
  KIV_TRY_ASSIGN(Located located, locate(store, root_path));
  KIV_TRY_ASSIGN(std::string name, host_save_directory_name(located.project.id, request_key));
  KIV_TRY_ASSIGN(mutation::SourceLockGuard guard, save_lock(located.root, name));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_host_save_receipt(located.root, located.project.id, request_key));
  if (!receipt) return core::fail(core::Error::not_found("host save request"));
  if (receipt->phase != mutation::kPhasePrepared)
    return HostSaveOutcome{host_save_outcome_view(*receipt, true), {}};
  KIV_TRY_ASSIGN(platform::UniqueFd directory,
                 source::access::open_exact_directory(located.root / ".kiv" / "mutations" / name));
  HostSaveOutcome applied =
      apply_host_save(store, located.root, directory.get(), *receipt, expected_revision, true);
  if (auto closed = withdraw_unwritten(store, located.root, name, *receipt, applied, Run::Recovery))
    return withdrawn_outcome(*receipt, std::move(*closed));
  return applied;
}

core::Result<Json> inspect_host_save(StoreHandle& store, const std::filesystem::path& root_path,
                                     std::string_view request_key) {
  KIV_TRY_ASSIGN(Located located, locate(store, root_path));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_host_save_receipt(located.root, located.project.id, request_key));
  if (!receipt)
    return Json{{"ok", true},
                {"found", false},
                {"read_only", true},
                {"source_write_performed", false},
                {"runtime_write_performed", false}};
  Json view = host_save_outcome_view(*receipt, true);
  view["found"] = true;
  view["read_only"] = true;
  KIV_TRY_ASSIGN(
      std::optional<store::mutation::MutationProposal> proposal,
      store::mutation::find_proposal_by_request_key(store, located.project.id, std::string(request_key)));
  if (proposal) {
    view["current_proposal"] = store::mutation::proposal_to_json(*proposal);
    if (receipt->phase == mutation::kPhasePrepared &&
        stopped_status(core::codec::enum_name(proposal->status))) {
      view["status"] = "requires_review";
      view["write_outcome"] = "stopped";
    }
  }
  if (const auto* fields = std::get_if<Backend::Fields>(&receipt->plan.backend.value)) {
    std::string state = "unavailable_or_registration_changed";
    auto source = store::sources::find_active_source(store, located.project.id,
                                                     fields->patch.target.meta.source_ref.source_id);
    if (source && core::json::json_equal(source->config, fields->patch.source_config)) {
      if (auto current = source::proposals::load_proposal_source(located.root, *source)) {
        const std::string& now = current->snapshot.fingerprint;
        state = now == core::hash::sha256_fingerprint(fields->after_text)    ? "after"
                : now == core::hash::sha256_fingerprint(fields->before_text) ? "before"
                                                                             : "externally_changed";
      }
    }
    view["current_source"] = state;
  } else if (const auto* doc = std::get_if<Backend::Document>(&receipt->plan.backend.value)) {
    KIV_TRY_ASSIGN(document::DocumentOutcome current,
                   document::inspect_document(store, located.root, doc->input.request_key));
    KIV_TRY(current.completion);
    view["current_document"] = std::move(current.view);
  }
  return view;
}

}  // namespace kiv::runtime::host_save
