/*
 * Builds the JSON record that sets a work item's source next action beside the one in its latest
 * owned checkpoint. Two routes gather the same ProgressReadings: evaluate_work_progress queries
 * the store for one item, while ProgressBatch::read loads a branch's readings once and evaluate
 * looks the item up in them. Both end in progress_view, so the record has one shape. A checkpoint
 * without a creation receipt fails on either route, whereas an absent checkpoint or projection
 * time just becomes null.
 */
#include "runtime/status/work_progress.hpp"

#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "runtime/status/status_texts.hpp"
#include "runtime/status/summary_text.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::status {

namespace {

namespace texts = status::texts;

core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

core::Json checkpoint_view(const ProgressReadings::Checkpoint& readings) {
  const store::sessions::CheckpointRecord& checkpoint = readings.saved.checkpoint;
  const store::sessions::SessionRecord& session = readings.saved.session;
  core::Json label = core::Json::object();
  label["agent_id"] = status::summary_text(session.agent_id);
  label["model"] = status::summary_text(session.model);
  label["provider"] = status::summary_text(session.provider);
  // Fixed at false whatever the session holds: the label repeats what was recorded, and nothing
  // here checks it against a caller.
  label["is_caller_proof"] = false;
  core::Json view = core::Json::object();
  view["actor"] = readings.actor;
  view["checkpoint_id"] = checkpoint.id;
  // Also a constant, since no context hash is compared while this view is built.
  view["context_hash_verified"] = false;
  view["details"] = {{"cli", {"session", "show", session.id}}, {"mcp", texts::kSessionDetailsMcp}};
  view["project_revision"] = checkpoint.project_revision;
  view["recorded_at"] = checkpoint.created_at;
  view["session_id"] = session.id;
  view["session_label"] = std::move(label);
  view["session_status"] = session.status;
  view["text"] = status::summary_text(checkpoint.next_action);
  // Judged on the stored text, not on the excerpt above, so a short text that is withheld still
  // reports false.
  view["truncated"] = status::exceeds_text_cap(checkpoint.next_action);
  return view;
}

core::Json source_view(const store::projection::ProjectedWorkItem& item,
                       const std::optional<int64_t>& projected_at) {
  const core::SourceRef& ref = item.record.meta.source_ref;
  core::Json view = core::Json::object();
  // The item must carry its source record, which is dereferenced here.
  view["freshness"] = core::codec::to_json(item.source->freshness);
  view["locator"] = ref.locator;
  view["pointer"] = optional_text(ref.pointer);
  view["projected_at"] = projected_at ? core::Json(*projected_at) : core::Json(nullptr);
  view["source_id"] = ref.source_id;
  view["source_revision"] = ref.source_revision;
  view["text"] = status::summary_text(item.record.next_action);
  view["timestamp_basis"] = texts::kProgressTimestampBasis;
  view["truncated"] = status::exceeds_text_cap(item.record.next_action);
  return view;
}

// The receipt's actor as load_checkpoint_receipt gives it; null when it has none.
core::Json receipt_actor(const core::Json& receipt) {
  // A receipt without an actor is no error: the checkpoint is still shown, with a null actor.
  auto found = receipt.find("actor");
  return found == receipt.end() ? core::Json(nullptr) : *found;
}

}  // namespace

core::Json progress_view(const store::projection::ProjectedWorkItem& item, const ProgressReadings& readings) {
  core::Json view = core::Json::object();
  view["boundary"] = texts::kProgressBoundary;
  view["scope"] = texts::kProgressScope;
  view["source_next_action"] = source_view(item, readings.projected_at);
  // Both branches set the same two members, so a reader finds all five in every record. A null
  // `differs_from_source` means there was nothing to compare; false means the two texts are equal
  // byte for byte.
  if (readings.checkpoint) {
    // Raw bytes: a difference the capped texts hide still counts.
    view["differs_from_source"] =
        readings.checkpoint->saved.checkpoint.next_action != item.record.next_action;
    view["latest_checkpoint_next_action"] = checkpoint_view(*readings.checkpoint);
  } else {
    view["differs_from_source"] = nullptr;
    view["latest_checkpoint_next_action"] = nullptr;
  }
  return view;
}

core::Result<core::Json> evaluate_work_progress(store::opening::StoreHandle& store,
                                                const std::string& project_id,
                                                const store::projection::ProjectedWorkItem& item,
                                                const std::optional<std::string>& branch_id) {
  ProgressReadings readings;
  KIV_TRY_ASSIGN(
      std::optional<store::sessions::CheckpointRecord> checkpoint,
      store::checkpoint::latest_owned_work_checkpoint(store, project_id, item.record.meta.id, branch_id));
  // Without an owned checkpoint the session and receipt reads are skipped and the record shows the
  // source alone.
  if (checkpoint) {
    KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                   store::sessions::load_session(store, project_id, checkpoint->session_id));
    KIV_TRY_ASSIGN(core::Json receipt,
                   store::checkpoint_save::load_checkpoint_receipt(store, project_id, checkpoint->id));
    // The checkpoint is moved from only here, after its session_id and id have served the two
    // reads above.
    readings.checkpoint =
        ProgressReadings::Checkpoint{{std::move(*checkpoint), std::move(session)}, receipt_actor(receipt)};
  }
  const core::SourceRef& ref = item.record.meta.source_ref;
  // Asks for the exact revision the item refers to; a revision that was never projected leaves the
  // time empty instead of failing.
  KIV_TRY_ASSIGN(readings.projected_at,
                 store::sources::projection_time(store, project_id, ref.source_id, ref.source_revision));
  return progress_view(item, readings);
}

// The batch holds copies of one project's readings on one branch, so later changes to the store do
// not show in it. The checkpoints are read first because their ids select the receipt actors.
core::Result<ProgressBatch> ProgressBatch::read(store::opening::StoreHandle& store,
                                                const std::string& project_id,
                                                const std::optional<std::string>& branch_id) {
  ProgressBatch batch;
  KIV_TRY_ASSIGN(batch.checkpoints_,
                 store::checkpoint::latest_owned_work_checkpoints(store, project_id, branch_id));
  std::vector<std::string> checkpoint_ids;
  checkpoint_ids.reserve(batch.checkpoints_.size());
  for (const auto& [work_item_id, saved] : batch.checkpoints_) checkpoint_ids.push_back(saved.checkpoint.id);
  KIV_TRY_ASSIGN(batch.actors_,
                 store::checkpoint_save::checkpoint_receipt_actors(store, project_id, checkpoint_ids));
  KIV_TRY_ASSIGN(batch.projection_times_, store::sources::projection_times(store, project_id));
  return batch;
}

// A missing receipt is reported per item, not by `read`: one damaged checkpoint leaves the other
// items of the batch usable. An item without a checkpoint passes.
core::Status ProgressBatch::check(const store::projection::ProjectedWorkItem& item) const {
  auto saved = checkpoints_.find(item.record.meta.id);
  if (saved != checkpoints_.end() && !actors_.contains(saved->second.checkpoint.id))
    return core::fail(core::Error::storage("checkpoint has no creation receipt"));
  return {};
}

core::Result<core::Json> ProgressBatch::evaluate(const store::projection::ProjectedWorkItem& item) const {
  // Has to come before the lookup below: `actors_.at` would throw for a checkpoint whose receipt
  // is missing, where callers expect a failed Result.
  KIV_TRY(check(item));
  ProgressReadings readings;
  if (auto saved = checkpoints_.find(item.record.meta.id); saved != checkpoints_.end())
    readings.checkpoint =
        ProgressReadings::Checkpoint{saved->second, actors_.at(saved->second.checkpoint.id)};
  const core::SourceRef& ref = item.record.meta.source_ref;
  // The key is source id and revision together; no match leaves projected_at empty, as in the
  // single evaluation.
  if (auto time = projection_times_.find({ref.source_id, ref.source_revision});
      time != projection_times_.end())
    readings.projected_at = time->second;
  return progress_view(item, readings);
}

}  // namespace kiv::runtime::status
