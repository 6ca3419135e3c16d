#include "store/checkpoint/checkpoint_insert.hpp"

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/scope_membership/membership.hpp"

namespace kiv::store::checkpoint {

core::Result<sessions::CheckpointRecord> insert_checkpoint(sqlite::Connection& connection,
                                                           const std::string& project_id,
                                                           const sessions::SessionRecord& session,
                                                           uint64_t project_revision, CheckpointDraft draft,
                                                           events::NewEvent& event,
                                                           core::event_payload::CheckpointCreated& payload) {
  KIV_TRY_ASSIGN(core::workstream::SessionWorkstream binding,
                 scope_membership::load_session_workstreams(connection, project_id, session.id));
  if (session.work_item_id != binding.work_item_id)
    return core::fail(
        core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::BindingMismatch)));
  std::string context_hash = std::move(draft.context_hash);
  std::ranges::transform(context_hash, context_hash.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(int64_t sql_revision, events::revision_to_sql(project_revision));
  sessions::CheckpointRecord record{.id = core::ulid::generate(now),
                                    .session_id = session.id,
                                    .project_revision = project_revision,
                                    .context_hash = std::move(context_hash),
                                    .digest = std::move(draft.digest),
                                    .next_action = std::move(draft.next_action),
                                    .open_loops = std::move(draft.open_loops),
                                    .changed_entities = std::move(draft.changed_entities),
                                    .revision = 1,
                                    .created_at = now};
  KIV_TRY(connection.execute(
      "INSERT INTO "
      "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
      "changed_entities_json,revision,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9)",
      record.id, record.session_id, sql_revision, record.context_hash, record.digest, record.next_action,
      core::codec::to_text(record.open_loops), core::codec::to_text(record.changed_entities), now));
  KIV_TRY(connection.execute(
      "UPDATE sessions SET last_checkpoint_id=?1, revision=revision+1 WHERE project_id=?2 AND id=?3",
      record.id, project_id, session.id));

  event.work_item_id = session.work_item_id;
  event.branch_id = session.branch_id;
  event.session_id = session.id;
  payload.workstream_binding = std::move(binding);
  payload.checkpoint_id = record.id;
  payload.context_hash = record.context_hash;
  payload.checkpoint_project_revision = project_revision;
  payload.changed_entities = record.changed_entities;
  payload.next_action = record.next_action;
  payload.actor = actor_identity(std::nullopt);
  return record;
}

}  // namespace kiv::store::checkpoint
