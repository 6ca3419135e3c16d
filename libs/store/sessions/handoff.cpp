#include "store/sessions/handoff.hpp"

#include <fmt/format.h>

#include "core/event_payload/importance.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/claims/claims.hpp"
#include "store/events/write_transaction.hpp"
#include "store/lookups/store_lookups.hpp"
#include "store/scope_membership/membership.hpp"

namespace kiv::store::sessions {

namespace {

core::Result<SessionRecord> check_receiver(sqlite::Connection& c, const std::string& project_id,
                                           const SessionRecord& sender, const std::string& receiver_id) {
  KIV_TRY_ASSIGN(SessionRecord receiver, get_session(c, project_id, receiver_id));
  KIV_TRY(require_session_active(receiver));
  KIV_TRY(require_active_branch(c, project_id, receiver.branch_id));
  if (receiver.id == sender.id || receiver.work_item_id != sender.work_item_id ||
      receiver.branch_id != sender.branch_id) {
    return core::fail(core::Error::invalid_input(
        "receiving session must be different and bound to the same work and branch"));
  }
  KIV_TRY(scope_membership::work_workstream_scope(c, sender));
  KIV_TRY(scope_membership::work_workstream_scope(c, receiver));
  KIV_TRY(scope_membership::require_same_session_workstream(c, project_id, sender.id, receiver.id));
  return receiver;
}

}  // namespace

core::Result<HandoffResult> hand_off_work(opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t expected_revision, const std::string& from_session_id,
                                          const std::optional<std::string>& to_session_id,
                                          std::optional<uint64_t> ttl_ms) {
  if (ttl_ms && !to_session_id) {
    return core::fail(core::Error::invalid_input("claim TTL requires a receiving session"));
  }
  auto inner = [&](sqlite::Connection& c, uint64_t revision,
                   events::NewEvent& event) -> core::Result<ClaimTransfer> {
    KIV_TRY_ASSIGN(SessionRecord sender, get_session(c, project_id, from_session_id));
    KIV_TRY(require_session_active(sender));
    if (!sender.work_item_id)
      return core::fail(core::Error::invalid_input("handoff requires a work-bound session"));
    if (!sender.last_checkpoint_id) {
      return core::fail(core::Error::context_incomplete(
          "save a checkpoint with next action and open loops before handoff"));
    }
    KIV_TRY_ASSIGN(CheckpointRecord checkpoint, get_checkpoint(c, project_id, *sender.last_checkpoint_id));
    if (checkpoint.session_id != sender.id) {
      return core::fail(core::Error::storage("handoff checkpoint belongs to another session"));
    }
    std::optional<SessionRecord> receiver;
    if (to_session_id) {
      KIV_TRY_ASSIGN(SessionRecord checked, check_receiver(c, project_id, sender, *to_session_id));
      receiver = std::move(checked);
    }
    KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
    KIV_TRY_ASSIGN(std::optional<int64_t> ttl_expiry, claims::claim_expiry(now, ttl_ms));
    KIV_TRY_ASSIGN(auto live_claim, lookups::active_claim_expiry(c, project_id, sender.id, now));
    KIV_TRY_ASSIGN(std::vector<std::string> closed,
                   claims::active_session_claim_ids(c, project_id, sender.id));
    KIV_TRY(claims::close_session_claims(c, project_id, sender.id, now));
    KIV_TRY_ASSIGN(int64_t revision_sql, events::revision_to_sql(revision));
    static const std::string kIncomplete = fmt::format(
        "UPDATE sessions SET status='{}',ended_at=?1,end_project_revision=?2,"
        "revision=revision+1 WHERE project_id=?3 AND id=?4",
        session_word(SessionStatus::Incomplete));
    KIV_TRY(c.execute(kIncomplete, now, revision_sql, project_id, sender.id));

    std::optional<records::ClaimRecord> transferred;
    if (receiver && live_claim) {
      records::ClaimRecord claim{.id = core::ulid::generate(now),
                                 .project_id = project_id,
                                 .work_item_id = *sender.work_item_id,
                                 .session_id = receiver->id,
                                 .agent_id = receiver->agent_id,
                                 .branch_id = receiver->branch_id,
                                 .status = std::string(core::claim_word(core::ClaimStatus::Active)),
                                 .acquired_at = now,
                                 .expires_at = ttl_ms ? ttl_expiry : *live_claim,
                                 .released_at = std::nullopt,
                                 .revision = 1};
      KIV_TRY(claims::insert_claim(c, claim));
      transferred = std::move(claim);
    }

    event.work_item_id = sender.work_item_id;
    event.session_id = sender.id;
    event.branch_id = sender.branch_id;
    event.importance =
        std::string(core::event_payload::importance_word(core::event_payload::EventImportance::High));
    const std::optional<std::string> to_session_id =
        receiver ? std::optional<std::string>(receiver->id) : std::nullopt;
    const std::optional<std::string> transferred_claim_id =
        transferred ? std::optional<std::string>(transferred->id) : std::nullopt;
    KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(
                                      event.event_type, core::event_payload::WorkHandoff{
                                                            .from_session_id = sender.id,
                                                            .checkpoint_id = checkpoint.id,
                                                            .closed_claim_ids = closed,
                                                            .next_action = checkpoint.next_action,
                                                            .open_loops = checkpoint.open_loops,
                                                            .context_requires_refresh = true,
                                                            .to_session_id = to_session_id,
                                                            .transferred_claim_id = transferred_claim_id}));
    if (receiver) {
      // The sender's own record of the hand-off, at the same revision as the receiver's notice.
      events::EventRecord sent{.id = core::ulid::generate(now),
                               .project_id = project_id,
                               .work_item_id = event.work_item_id,
                               .session_id = event.session_id,
                               .branch_id = event.branch_id,
                               .event_type = event.event_type,
                               .importance = event.importance,
                               .summary = event.summary,
                               .payload = event.payload,
                               .project_revision = revision,
                               .created_at = now};
      events::tag_mcp_operation(event.mcp_operation_id, sent.payload);
      KIV_TRY(events::append_event(c, std::move(sent)));
      event.session_id = receiver->id;
      event.event_type = "session.handoff_received";
      event.summary = "Received work handoff; refresh context before continuing";
      // The receiver's notice holds the same members as the sender's record.
      KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(
                                        event.event_type, core::event_payload::SessionHandoffReceived{
                                                              .from_session_id = sender.id,
                                                              .to_session_id = receiver->id,
                                                              .closed_claim_ids = closed,
                                                              .context_requires_refresh = true,
                                                              .checkpoint_id = checkpoint.id,
                                                              .transferred_claim_id = transferred_claim_id,
                                                              .next_action = checkpoint.next_action,
                                                              .open_loops = checkpoint.open_loops}));
    }
    KIV_TRY_ASSIGN(SessionRecord ended, get_session(c, project_id, sender.id));
    return ClaimTransfer{.from_session = std::move(ended),
                         .to_session = std::move(receiver),
                         .checkpoint = std::move(checkpoint),
                         .closed_claim_ids = std::move(closed),
                         .transferred_claim = std::move(transferred)};
  };
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision,
                                   events::new_event("work.handoff", "Handed off unfinished work"), inner));
  return HandoffResult{.transfer = std::move(written.value), .event = std::move(written.event)};
}

core::Result<std::optional<CheckpointRecord>> received_handoff_checkpoint(opening::StoreHandle& store,
                                                                          const std::string& project_id,
                                                                          const std::string& session_id) {
  sqlite::Connection& c = store.connection;
  KIV_TRY_ASSIGN(SessionRecord receiver, get_session(c, project_id, session_id));
  KIV_TRY_ASSIGN(
      std::optional<std::string> payload,
      c.query_optional_value<std::string>(
          "SELECT payload_json FROM events WHERE +project_id=?1 AND session_id=?2 AND "
          "event_type='session.handoff_received' ORDER BY project_revision DESC,created_at DESC,id DESC "
          "LIMIT 1",
          project_id, session_id));
  if (!payload) return std::optional<CheckpointRecord>{};
  core::Json parsed = core::Json::parse(*payload, nullptr, false);
  if (parsed.is_discarded()) return core::fail(core::Error::json("handoff payload is not valid JSON"));
  const core::Json* id =
      parsed.is_object() && parsed.contains("checkpoint_id") ? &parsed["checkpoint_id"] : nullptr;
  if (!id || !id->is_string() || !core::ulid::is_valid(id->get<std::string>())) {
    return core::fail(core::Error::json("handoff checkpoint_id must be a ULID"));
  }
  KIV_TRY_ASSIGN(CheckpointRecord checkpoint, get_checkpoint(c, project_id, id->get<std::string>()));
  KIV_TRY_ASSIGN(SessionRecord sender, get_session(c, project_id, checkpoint.session_id));
  KIV_TRY(scope_membership::require_same_session_workstream(c, project_id, sender.id, receiver.id));
  if (sender.id == receiver.id || sender.work_item_id != receiver.work_item_id ||
      sender.branch_id != receiver.branch_id) {
    return core::fail(core::Error::storage("handoff checkpoint does not match receiver work and branch"));
  }
  return std::optional<CheckpointRecord>(std::move(checkpoint));
}

}  // namespace kiv::store::sessions
