/*
 * Answers one lifecycle event of a host conversation. The event is first tied to a binding; a
 * context event then gets a text to hand to the host, while other events save a checkpoint and a
 * receipt for it. Both paths work on their own copy of the binding and store it last, through
 * save_binding, so a failure on the way leaves the stored binding as bind_session left it.
 * Repeated checkpoint deliveries are recognised by a key hashed from the event and the state it
 * was seen in.
 */
#include "runtime/client_hooks/hook_operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "context/budget/token_count.hpp"
#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/revision_retry.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::client_hooks {
namespace {

using core::Json;

constexpr std::string_view kContextEvents[] = {"SessionStart", "PostCompact"};
constexpr std::string_view kCheckpointEvents[] = {"PreCompact", "Stop", "SessionEnd", "Interrupt"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The project is read again because bind_session may have committed since the read was opened; the
// revision held in read.project could then be behind the one the observation is recorded against.
core::Result<Json> record_hook_compaction(const OpenedRead& read, const std::string& session_id,
                                          const CompactionInput& input) {
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  const compaction::ObserveCompactionRequest request{.session = session_id,
                                                     .expected_revision = project.project_revision,
                                                     .observation = input.observation,
                                                     .policy = input.policy};
  KIV_TRY_ASSIGN(const compaction::RecordedCompaction recorded,
                 compaction::record_compaction_observation(read.store, read.root, request));
  return compaction::recorded_compaction_view(recorded);
}

// Removes the `guidance` member and returns it; none when there was none.
std::optional<Json> guidance_of(Json& result) {
  auto found = result.find("guidance");
  if (found == result.end()) return std::nullopt;
  Json guidance = std::move(*found);
  result.erase(found);
  return guidance;
}

core::Result<HookContext> answer_context_event(const OpenedRead& read, const HookDelivery& hook,
                                               ClientBinding binding, std::optional<Json> compaction) {
  KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, binding.session_id));
  KIV_TRY_ASSIGN(const context::bootstrap::BootstrapContext context,
                 compile_binding_context(read, hook.work, session.id));
  // The executions are those of the session's own work item and branch, taken from the session
  // record; a session without a work item asks with an empty id.
  KIV_TRY_ASSIGN(std::vector<execution::ExecutionObservation> executions,
                 execution::read_execution_registry(read.store, read.root, read.project.id,
                                                    session.work_item_id.value_or(""), session.branch_id));
  KIV_TRY_ASSIGN(const std::string execution_status, execution::render_execution_observations(executions));

  // Built and counted before the binding is saved: a context the host never
  // gets must not count as the one the conversation last received. The save
  // changes none of the texts it is built from.
  std::string text = fmt::format(
      "{}\n\nSaved next action: {}\nOpen loops: {}\nTo update continuity, use kiv client progress --client "
      "{} "
      "--external-session {} --next-action <action>. Unrecorded conversation history has not been "
      "reconstructed.",
      context.rendered_context, binding.next_action, core::json::compact(Json(binding.open_loops)),
      hook.client, hook.session_id);
  text += "\n";
  text += execution_status;
  std::optional<Json> guidance;
  // Taking the guidance out of the view means it reaches the host once, in the text, and is not
  // repeated in the compaction member of the answer.
  if (compaction) guidance = guidance_of(*compaction);
  // With a compaction but no guidance the line is still written and reads null; without a
  // compaction there is no line.
  if (compaction) {
    text += "\nAction guidance: ";
    text += core::json::compact(guidance ? *guidance : Json(nullptr));
  }
  if (hook.workspace_message) {
    text += "\n";
    text += *hook.workspace_message;
  }
  // Counted only after the last addition, so the status, guidance and workspace message share the
  // budget with the context. A text of exactly the budget passes; one token more fails the event
  // before anything is saved here.
  const uint64_t tokens = context::budget::count_tokens(text);
  if (tokens > kAdditionalContextBudget)
    return core::fail(core::Error::budget_exceeded(tokens, kAdditionalContextBudget));

  // Hash and revision must come from the same compiled context, since the hash is what later
  // checkpoints of this conversation are drafted against.
  binding.context_hash = context.context_hash;
  binding.context_revision = context.context.project_revision;
  binding.last_hook_event = hook.name;
  KIV_TRY_ASSIGN(ClientBinding saved, save_binding(read.store, read.project.id, binding, false));
  // An incomplete context is delivered all the same, with context_ready false to tell the caller.
  return HookContext{.additional_context = std::move(text),
                     .tokens = tokens,
                     .binding = std::move(saved),
                     .context_ready = context.context.complete,
                     .executions = std::move(executions),
                     .compaction = std::move(compaction)};
}

// One attempt at the given revision; answer_checkpoint_event repeats it with a newer one when
// another writer got in first. The lookup by key comes first on each attempt, so a checkpoint that
// already exists is reused and no second one is created.
core::Result<std::string> save_delivery_checkpoint(const OpenedRead& read, uint64_t revision,
                                                   const ClientBinding& binding, const std::string& key,
                                                   const std::string& event_name) {
  KIV_TRY_ASSIGN(
      const std::optional<store::sessions::CheckpointRecord> earlier,
      store::client::find_checkpoint_by_delivery_key(read.store, read.project.id, binding.session_id, key));
  // An earlier delivery that saved the checkpoint but not its receipt.
  if (earlier) return earlier->id;
  // Without a hash there is nothing to draft the checkpoint against, and the draft below
  // dereferences it.
  if (!binding.context_hash)
    return core::fail(core::Error::context_incomplete("client has not loaded an KIV context"));
  const store::checkpoint::CheckpointDraft draft{
      .context_hash = *binding.context_hash,
      .digest =
          fmt::format("[client-delivery:{}] {}\nObserved lifecycle event: {}. Transcript bodies were not "
                      "imported.",
                      key, binding.digest, event_name),
      .next_action = binding.next_action,
      .open_loops = binding.open_loops,
      .changed_entities = {}};
  KIV_TRY_ASSIGN(facade::ProjectHandle project, facade::open_project_by_id(read.store, read.project.id));
  KIV_TRY_ASSIGN(auto saved, facade::create_checkpoint_default(project, revision, binding.session_id, draft));
  return std::move(saved.value.id);
}

core::Result<HookCheckpoint> answer_checkpoint_event(const OpenedRead& read, const HookDelivery& hook,
                                                     ClientBinding binding) {
  // The sources become part of the key, so a change to a fingerprint or freshness makes the next
  // delivery a new one.
  KIV_TRY_ASSIGN(const std::vector<store::sources::Source> sources,
                 store::sources::list_active_sources(read.store, read.project.id));
  Json source_parts = Json::array();
  for (const store::sources::Source& source : sources) {
    source_parts.push_back(
        Json::array({source.id, source.fingerprint, core::codec::to_json(source.freshness)}));
  }
  KIV_TRY_ASSIGN(const uint64_t work_revision,
                 store::client::session_work_revision(read.store, read.project.id, binding.session_id));
  // The same event repeated in an unchanged state hashes to the same key. A second Stop of one
  // turn with progress_revision still 4 is a duplicate; with 5 it gets a checkpoint of its own.
  // Adding, dropping or reordering parts changes the keys, so deliveries stored before would no
  // longer be recognised.
  const std::string key = delivery_key(Json::array(
      {hook.client, hook.session_id, hook.name, hook.turn_id.empty() ? Json(nullptr) : Json(hook.turn_id),
       hook.trigger, hook.stop_hook_active, binding.progress_revision, std::move(source_parts),
       work_revision}));
  KIV_TRY_ASSIGN(
      std::optional<ClientBinding> delivered,
      store::client::latest_client_delivery(read.store, read.project.id, hook.client, hook.session_id, key));
  // Already receipted: the stored binding is returned and no checkpoint is written.
  if (delivered) return HookCheckpoint{.binding = std::move(delivered), .delivery = Delivery::Duplicate};

  // Re-read before each attempt, so a writer of another conversation costs a retry, not the delivery.
  KIV_TRY_ASSIGN(const std::string checkpoint_id,
                 with_revision_retry(read.store, read.project.id, kSaveAttempts, kProjectBusy,
                                     [&](uint64_t revision) -> core::Result<std::string> {
                                       return save_delivery_checkpoint(read, revision, binding, key,
                                                                       hook.name);
                                     }));
  // Set only once the checkpoint exists. If the save below fails, a repeat that yields the same
  // key finds that checkpoint and has just the receipt left to write.
  binding.checkpoint_id = checkpoint_id;
  binding.last_delivery_key = key;
  binding.last_hook_event = hook.name;
  KIV_TRY_ASSIGN(ClientBinding saved, save_binding(read.store, read.project.id, binding, true));
  return HookCheckpoint{.binding = std::move(saved), .delivery = Delivery::Saved};
}

}  // namespace

bool is_context_event(std::string_view name) {
  return is_one_of(name, kContextEvents);
}

bool is_checkpoint_event(std::string_view name) {
  return is_one_of(name, kCheckpointEvents);
}

// 64 hex digits over the compact JSON text, so the order of array elements counts.
std::string delivery_key(const Json& parts) {
  return core::hash::sha256_hex(core::json::compact(parts));
}

// Any name that is not a context event takes the checkpoint path.
core::Result<HookOutcome> answer_hook_event(const HookReads& reads, const HookDelivery& delivery) {
  const bool context_event = is_context_event(delivery.name);
  if (!context_event) {
    // Looked up before the refresh, which may write: an unbound conversation's checkpoint writes nothing.
    KIV_TRY_ASSIGN(const OpenedRead unrefreshed, reads.unrefreshed());
    KIV_TRY_ASSIGN(const std::optional<ClientBinding> stored,
                   store::client::find_client_binding(unrefreshed.store, unrefreshed.project.id,
                                                      delivery.client, delivery.session_id));
    if (!stored) return HookCheckpoint{.binding = std::nullopt, .delivery = Delivery::Unbound};
  }
  // The binding found above only proves the conversation is bound; the one used from here on comes
  // from bind_session on the refreshed read, which replaces it if its session is no longer active
  // on this work.
  KIV_TRY_ASSIGN(const OpenedRead read, reads.refreshed());
  // No session or predecessor is named, so the choice is left to bind_session.
  KIV_TRY_ASSIGN(
      ClientBinding binding,
      bind_session(read, ClientBindInput{.client = delivery.client,
                                         .external_session = delivery.session_id,
                                         .work = delivery.work,
                                         .model = delivery.model.empty() ? std::string(kUnreportedModel)
                                                                         : delivery.model}));
  std::optional<Json> compaction;
  // Recorded after binding, because it needs the session id. A checkpoint event records the
  // observation too, but its answer does not carry the view.
  if (delivery.compaction) {
    KIV_TRY_ASSIGN(compaction, record_hook_compaction(read, binding.session_id, *delivery.compaction));
  }
  if (context_event) return answer_context_event(read, delivery, std::move(binding), std::move(compaction));
  return answer_checkpoint_event(read, delivery, std::move(binding));
}

core::Result<store::projection::ProjectedWorkItem> find_install_work(const OpenedRead& read,
                                                                     const ClientInstallInput& input) {
  // Checked first, so that a work item is not reported as missing merely because the projection is
  // incomplete.
  KIV_TRY(require_complete_projection(read));
  return store::projection::find_projected_work_item(read.store.connection, read.project.id, input.work);
}

}  // namespace kiv::runtime::client_hooks
