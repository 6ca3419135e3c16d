/*
 * Finds the stored receipt of a client's request, shows it with the events that carry its
 * operation id, and settles a request left as started. Lookup comes first, because events are
 * listed by the receipt's own id and not by the request id. Recovery claims the run lock before
 * those reads, has the caller's function count the proofs, and then records an outcome or hands
 * the receipt back unsettled. Save attempts still open are abandoned before the outcome is
 * recorded, and each write passes on the project revision that the next one must expect.
 */
#include "runtime/requests/request_receipts.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/mcp/operation_runs.hpp"
#include "store/runtime_state/runtime_reconciliation.hpp"

namespace kiv::runtime::requests {
namespace {

using core::Json;
using core::session::McpOperation;

// Used for both the write_outcome and the outcome field, so the two cannot drift apart.
constexpr std::string_view kNotCommitted = "not_committed";
// This text becomes the recorded error, and the one after it the next_action. The save texts below
// form the same kind of pair; recovery picks from both pairs by one condition, so change them
// together.
constexpr std::string_view kNeverWrote =
    "MCP request wrote nothing: no write of it reached the store and no server runs it any more; send it "
    "again under a new request_id";
constexpr std::string_view kNotCommittedNext =
    "No write of this request reached the store. Send the write again under a new request_id, after "
    "compiling fresh context.";

// A checkpoint's run that ended after its save attempt and before its checkpoint.
constexpr std::string_view kSaveNeverCompleted =
    "MCP request created no checkpoint: its run ended after the save attempt and no server runs it any more; "
    "the attempt is recorded as abandoned; send it again under a new request_id";
constexpr std::string_view kSaveNeverCompletedNext =
    "No checkpoint of this request was created and its save attempt is recorded as abandoned. Send the "
    "checkpoint again under a new request_id, after compiling fresh context.";
constexpr std::string_view kAbandonReason =
    "the MCP request that started this save ended before its checkpoint was created";

constexpr std::string_view kRecoveredNext =
    "Outcome recovered from the bound domain receipt without replay. Inspect the session/work and compile "
    "fresh "
    "context.";

// An absent text becomes null instead of a missing key, so event objects have the same keys
// throughout.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// The save attempts of a checkpoint's run that ended between its attempt and its checkpoint: when the
// events that carry the request are its checkpoint.started attempts (and abandonments of them) and none of
// the attempts was completed, those still open; none otherwise.
core::Result<std::optional<std::vector<std::string>>> unfinished_saves(
    store::opening::StoreHandle& store, const std::string& project_id,
    const std::vector<store::events::EventRecord>& events) {
  using store::checkpoint_save::AttemptStatus;
  // An empty list and no list mean different things to the caller. Empty says the request made
  // save attempts and none is open any more; no list says its events do not fit an unfinished save
  // at all.
  std::vector<std::string> open;
  bool attempted = false;
  for (const store::events::EventRecord& event : events) {
    // The abandonment itself is passed over, because the state of its attempt is read from the
    // attempt's own event.
    if (event.event_type == "checkpoint.abandoned") continue;
    if (event.event_type != "checkpoint.started") return std::optional<std::vector<std::string>>{};
    attempted = true;
    KIV_TRY_ASSIGN(const AttemptStatus status,
                   store::checkpoint_save::attempt_status(store.connection, project_id, event.id));
    // One completed attempt is enough to rule out the unfinished case, even if open ones were
    // already gathered.
    if (status == AttemptStatus::Completed) return std::optional<std::vector<std::string>>{};
    // An attempt in a remaining state, such as one abandoned earlier, still counts as attempted
    // but needs no further write.
    if (status == AttemptStatus::PendingOrInterrupted) open.push_back(event.id);
  }
  // Reached without an attempt when the list is empty or holds abandonments alone; neither shows a
  // save by this request.
  if (!attempted) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(open));
}

// Each open attempt abandoned in its own write from `expected_revision` on, the abandonment carrying the
// request's operation id as the attempt does; the project revision after them.
core::Result<uint64_t> abandon_saves(store::opening::StoreHandle& store, const std::string& project_id,
                                     const McpOperation& receipt, const std::vector<std::string>& attempts,
                                     uint64_t expected_revision) {
  // With no attempts the expected revision is returned unchanged. A failure part way leaves the
  // earlier abandonments written, and a later recovery finds those attempts no longer open.
  for (const std::string& attempt : attempts) {
    // The operation context on the handle is swapped for this request's, so that the abandonment
    // is correlated with it.
    std::optional<store::opening::McpOperationContext> joined =
        std::exchange(store.mcp_operation, store::opening::McpOperationContext{project_id, receipt.id});
    auto abandoned = store::runtime_state::apply_runtime_reconciliation(
        store, project_id, expected_revision,
        {.kind = store::runtime_state::RepairKind::AbandonCheckpoint, .id = attempt}, kAbandonReason);
    // Put back before the result is checked, so that the early return on an error also leaves the
    // handle with its former context.
    store.mcp_operation = std::move(joined);
    if (!abandoned) return core::fail(std::move(abandoned).error());
    // Each write moves the project on, so the next must expect what this one left. If the first
    // expects 7 and leaves 8, the second expects 8.
    expected_revision = abandoned->project_revision;
  }
  return expected_revision;
}

}  // namespace

// The client is part of the key, so another client's request id gives the same not-found answer as
// an unknown one.
core::Result<McpOperation> find_request_receipt(store::opening::StoreHandle& store,
                                                const std::string& project_id, const std::string& client,
                                                const std::string& request_id) {
  KIV_TRY_ASSIGN(std::optional<McpOperation> receipt,
                 store::mcp::read_operation_receipt(store.connection, project_id, client, request_id));
  if (!receipt) return core::fail(core::Error::not_found("MCP request"));
  return std::move(*receipt);
}

core::Result<RequestOutcome> inspect_request(store::opening::StoreHandle& store,
                                             const std::string& project_id, const std::string& client,
                                             const std::string& request_id) {
  KIV_TRY_ASSIGN(McpOperation receipt, find_request_receipt(store, project_id, client, request_id));
  KIV_TRY_ASSIGN(std::vector<store::events::EventRecord> events,
                 store::mcp::list_operation_events(store.connection, project_id, receipt.id,
                                                   store::mcp::kMaxOperationEvents));
  return RequestOutcome{std::move(receipt), std::move(events)};
}

Json event_summary_json(const std::vector<store::events::EventRecord>& events) {
  // Starts as an array so that a request without events shows an empty list and not null.
  Json out = Json::array();
  for (const store::events::EventRecord& e : events) {
    out.push_back(Json{{"id", e.id},
                       {"event_type", e.event_type},
                       {"project_revision", e.project_revision},
                       {"session_id", optional_text(e.session_id)},
                       {"work_item_id", optional_text(e.work_item_id)}});
  }
  return out;
}

Json operation_outcome_json(const McpOperation& receipt,
                            const std::vector<store::events::EventRecord>& events,
                            uint64_t project_revision) {
  // While the receipt is started its events may show work but the outcome is reported as unknown.
  // The possible-more flag is set when the list exactly fills the limit, even if nothing was cut
  // off.
  const bool started = receipt.status == store::mcp::kStarted;
  return Json{
      {"domain_receipts", event_summary_json(events)},
      {"freshness_basis", "runtime_database"},
      {"next_action", started ? "Do not replay. Inspect domain receipts; kiv_operation_recover can record a "
                                "proven committed outcome."
                              : "Read the recorded result; compile current context before continuing."},
      {"ok", true},
      {"operation", core::codec::to_json(receipt)},
      {"outcome", started ? "unknown" : "recorded"},
      {"project_revision", project_revision},
      {"read_only", true},
      {"receipts_may_have_more", events.size() == store::mcp::kMaxOperationEvents},
      {"source_refresh_performed", false},
  };
}

core::Result<Json> operation_outcome_view(store::opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t project_revision, const McpOperation& receipt) {
  KIV_TRY_ASSIGN(const std::vector<store::events::EventRecord> events,
                 store::mcp::list_operation_events(store.connection, project_id, receipt.id,
                                                   store::mcp::kMaxOperationEvents));
  return operation_outcome_json(receipt, events, project_revision);
}

core::Result<RecoveredRequest> recover_request(store::opening::StoreHandle& store,
                                               const store::sources::ProjectRecord& project,
                                               const std::filesystem::path& database,
                                               const RequestRecovery& request,
                                               DomainReceiptCount domain_receipts) {
  const std::string& project_id = project.id;
  // Taken before anything is read, so that no run can end, or write, between
  // the reads and what is decided from them.
  KIV_TRY_ASSIGN(std::optional<store::mcp::OperationRunsLock> idle,
                 store::mcp::claim_idle_operation_runs(database));
  KIV_TRY_ASSIGN(McpOperation receipt,
                 find_request_receipt(store, project_id, request.client, request.request_id));
  // An outcome already recorded is never overwritten, which makes a repeated recovery harmless to
  // the receipt. The lock is still handed over for the caller's answer.
  if (receipt.status != store::mcp::kStarted)
    return RecoveredRequest{RecoveryState::Final, std::move(receipt), std::nullopt, std::move(idle)};

  KIV_TRY_ASSIGN(const std::vector<store::events::EventRecord> events,
                 store::mcp::list_operation_events(store.connection, project_id, receipt.id,
                                                   store::mcp::kMaxOperationEvents));
  const std::size_t proofs = domain_receipts(receipt.tool, events);
  const bool may_have_more = events.size() == store::mcp::kMaxOperationEvents;
  // No proof leaves the outcome open and two do not name a single one. A full list may hide a
  // second proof, so one proof found in it does not count.
  const bool committed = proofs == 1 && !may_have_more;
  // Every write of a run appends an event that carries its operation id; with
  // none, and no run under way anywhere, none of the request's writes happened.
  const bool never_wrote = events.empty() && idle.has_value();
  // A checkpoint is saved in two writes: with only its attempt written and no
  // run under way anywhere, its checkpoint never will be.
  std::optional<std::vector<std::string>> open_saves;
  // Asked just where the answer can matter; in the other cases the list stays unset, which the
  // conditions below read as not being an unfinished save.
  if (!committed && !may_have_more && !events.empty()) {
    KIV_TRY_ASSIGN(open_saves, unfinished_saves(store, project_id, events));
  }
  // An empty list also passes: if the attempts were abandoned earlier, the request can still be
  // settled as not committed.
  const bool save_ended = open_saves.has_value() && idle.has_value();
  // No events, or a fitting unfinished save, can get here only because the lock was not idle,
  // hence Running. Other events do not prove an outcome however long one waits, hence Unproven.
  if (!committed && !never_wrote && !save_ended)
    return RecoveredRequest{events.empty() || open_saves ? RecoveryState::Running : RecoveryState::Unproven,
                            std::move(receipt), std::nullopt, std::move(idle)};

  uint64_t expected_revision = request.expected_revision;
  uint64_t current_revision = project.project_revision;
  if (save_ended && !open_saves->empty()) {
    KIV_TRY_ASSIGN(expected_revision,
                   abandon_saves(store, project_id, receipt, *open_saves, expected_revision));
    // The project record was read before the abandonments, so its revision would be out of date in
    // the view.
    current_revision = expected_revision;
  }
  // The events are read again here, so abandonments written a moment ago appear among the domain
  // receipts.
  KIV_TRY_ASSIGN(Json recovered, operation_outcome_view(store, project_id, current_revision, receipt));
  // The receipt in the view still says started, which would contradict the outcome recorded with
  // it.
  recovered.erase("operation");
  recovered["read_only"] = false;
  recovered["recovered"] = true;
  recovered["continuation_requires_context"] = true;
  // The view was built for a started receipt, with an unknown outcome and advice to recover, so
  // both are replaced. Its ok value of true is kept for a commit and turned to false otherwise.
  if (committed) {
    recovered["write_outcome"] = "committed";
    recovered["outcome"] = "committed";
    recovered["next_action"] = kRecoveredNext;
  } else {
    recovered["ok"] = false;
    recovered["write_outcome"] = kNotCommitted;
    recovered["outcome"] = kNotCommitted;
    recovered["next_action"] = save_ended ? kSaveNeverCompletedNext : kNotCommittedNext;
    recovered["error"] = core::codec::to_json(core::render_report(
        core::Error::mutation_conflict(std::string(save_ended ? kSaveNeverCompleted : kNeverWrote))));
  }
  // The expected revision is the caller's own, or the one the last abandonment left. If the write
  // fails, the error is returned and those abandonments remain.
  KIV_TRY_ASSIGN(store::mcp::ReceiptWrite stored,
                 store::mcp::record_operation_outcome(store, project_id, expected_revision, receipt,
                                                      std::move(recovered), !committed, true));
  // The receipt goes out as it was found, still started; the new outcome is in the stored write
  // beside it.
  return RecoveredRequest{RecoveryState::Recorded, std::move(receipt), std::move(stored), std::move(idle)};
}

}  // namespace kiv::runtime::requests
