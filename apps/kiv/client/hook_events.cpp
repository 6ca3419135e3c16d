#include "kiv/client/hook_events.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "context/budget/token_count.hpp"
#include "core/codec/record.hpp"
#include "core/compaction/validation.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "kiv/execution/revision_retry.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "platform/system_error.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/execution/execution_classification.hpp"
#include "runtime/facade/store_facade.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::client {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::client_hooks::bind_session;
using runtime::client_hooks::binding_key;
using runtime::client_hooks::check_dialect;
using runtime::client_hooks::ClientBinding;
using runtime::client_hooks::compile_binding_context;
using runtime::client_hooks::is_dialect;
using runtime::client_hooks::kClientsLockFolder;
using runtime::client_hooks::kProjectBusy;
using runtime::client_hooks::kSaveAttempts;
using runtime::client_hooks::save_binding;

constexpr std::string_view kContextEvents[] = {"SessionStart", "PostCompact"};
constexpr std::string_view kCheckpointEvents[] = {"PreCompact", "Stop", "SessionEnd", "Interrupt"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The member's text; empty when it is absent or not a text.
std::string member_text(const Json& event, const char* name) {
  auto found = event.find(name);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json member_or_null(const Json& event, const char* name) {
  auto found = event.find(name);
  return found != event.end() ? *found : Json(nullptr);
}

// A host's working directory inside the project. A missing or unusable one
// names the event member, so the host's author sees which field to send.
core::Status check_cwd(const fs::path& root, const std::string& cwd) {
  if (cwd.empty())
    return core::fail(core::Error::io(
        "client event lacks cwd: the host's working directory, inside this project, is required"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(cwd), ec);
  if (ec)
    return core::fail(core::Error::io(
        fmt::format("client event cwd {}: {}", cwd, platform::system_error_text(ec.value()))));
  if (!path_lies_inside(canonical, root))
    return core::fail(core::Error::rule_violation("client event belongs to a different project"));
  return {};
}

core::Result<Json> record_hook_compaction(ProjectRead& read, const std::string& session_id,
                                          const CompactionInput& input) {
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(read.store, read.project.id));
  const runtime::compaction::ObserveCompactionRequest request{.session = session_id,
                                                              .expected_revision = project.project_revision,
                                                              .observation = input.observation,
                                                              .policy = input.policy};
  KIV_TRY_ASSIGN(const runtime::compaction::RecordedCompaction recorded,
                 runtime::compaction::record_compaction_observation(read.store, read.root, request));
  return runtime::compaction::recorded_compaction_view(recorded);
}

// Removes the `guidance` member and returns it; none when there was none.
std::optional<Json> guidance_of(Json& result) {
  auto found = result.find("guidance");
  if (found == result.end()) return std::nullopt;
  Json guidance = std::move(*found);
  result.erase(found);
  return guidance;
}

struct DeliveredEvent {
  std::string client;
  std::string session_id;
  std::string name;
  std::string work;
  Json event;
  // What the session-start workspace exchange has to tell the agent, if anything.
  std::optional<std::string> workspace_message;
};

core::Result<Json> answer_context_event(ProjectRead& read, const DeliveredEvent& hook, ClientBinding binding,
                                        std::optional<Json> compaction) {
  KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                 store::sessions::load_session(read.store, read.project.id, binding.session_id));
  KIV_TRY_ASSIGN(const context::bootstrap::BootstrapContext context,
                 compile_binding_context(opened_read(read), hook.work, session.id));
  KIV_TRY_ASSIGN(
      const std::vector<runtime::execution::ExecutionObservation> executions,
      runtime::execution::read_execution_registry(read.store, read.root, read.project.id,
                                                  session.work_item_id.value_or(""), session.branch_id));
  KIV_TRY_ASSIGN(const std::string execution_status,
                 runtime::execution::render_execution_observations(executions));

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
  if (compaction) guidance = guidance_of(*compaction);
  if (compaction) {
    text += "\nAction guidance: ";
    text += core::json::compact(guidance ? *guidance : Json(nullptr));
  }
  if (hook.workspace_message) {
    text += "\n";
    text += *hook.workspace_message;
  }
  const uint64_t tokens = context::budget::count_tokens(text);
  if (tokens > kAdditionalContextBudget)
    return core::fail(core::Error::budget_exceeded(tokens, kAdditionalContextBudget));

  binding.context_hash = context.context_hash;
  binding.context_revision = context.context.project_revision;
  binding.last_hook_event = hook.name;
  KIV_TRY_ASSIGN(const ClientBinding saved, save_binding(read.store, read.project.id, binding, false));

  Json listed = Json::array();
  for (const auto& execution : executions) listed.push_back(core::codec::to_json(execution));
  Json kiv{{"additional_context_tokens", tokens},
           {"binding", core::codec::to_json(saved)},
           {"checkpoint_saved", false},
           {"context_ready", context.context.complete},
           {"executions", std::move(listed)}};
  if (compaction) kiv["compaction"] = std::move(*compaction);
  return Json{
      {"continue", true},
      {"hookSpecificOutput", Json{{"additionalContext", std::move(text)}, {"hookEventName", hook.name}}},
      {"kiv", std::move(kiv)}};
}

// What a checkpoint event did.
enum class Delivery {
  Saved,      // a new delivery, its checkpoint saved
  Duplicate,  // a repeat of one already saved
  Unbound,    // a conversation without a binding: nothing saved
};

Json checkpoint_answer(const std::optional<ClientBinding>& binding, Delivery delivery) {
  return Json{{"continue", true},
              {"kiv", Json{{"binding", binding ? core::codec::to_json(*binding) : Json(nullptr)},
                           {"checkpoint_saved", delivery != Delivery::Unbound},
                           {"duplicate", delivery == Delivery::Duplicate}}}};
}

core::Result<std::string> save_delivery_checkpoint(ProjectRead& read, const ClientBinding& binding,
                                                   const std::string& key, const std::string& event_name) {
  KIV_TRY_ASSIGN(
      const std::optional<store::sessions::CheckpointRecord> earlier,
      store::client::find_checkpoint_by_delivery_key(read.store, read.project.id, binding.session_id, key));
  // An earlier delivery that saved the checkpoint but not its receipt.
  if (earlier) return earlier->id;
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
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project,
                 runtime::facade::open_project_by_id(read.store, read.project.id));
  KIV_TRY_ASSIGN(auto saved, runtime::facade::create_checkpoint_default(
                                 project, read.project.project_revision, binding.session_id, draft));
  return std::move(saved.value.id);
}

core::Result<Json> answer_checkpoint_event(ProjectRead& read, const DeliveredEvent& hook,
                                           ClientBinding binding) {
  KIV_TRY_ASSIGN(const std::vector<store::sources::Source> sources,
                 store::sources::list_active_sources(read.store, read.project.id));
  Json source_parts = Json::array();
  for (const store::sources::Source& source : sources) {
    source_parts.push_back(
        Json::array({source.id, source.fingerprint, core::codec::to_json(source.freshness)}));
  }
  KIV_TRY_ASSIGN(const uint64_t work_revision,
                 store::client::session_work_revision(read.store, read.project.id, binding.session_id));
  const std::string turn = member_text(hook.event, "turn_id");
  const std::string key = delivery_key(
      Json::array({hook.client, hook.session_id, hook.name, turn.empty() ? Json(nullptr) : Json(turn),
                   member_text(hook.event, "trigger"), member_or_null(hook.event, "stop_hook_active"),
                   binding.progress_revision, std::move(source_parts), work_revision}));
  KIV_TRY_ASSIGN(
      const std::optional<ClientBinding> delivered,
      store::client::latest_client_delivery(read.store, read.project.id, hook.client, hook.session_id, key));
  if (delivered) return checkpoint_answer(delivered, Delivery::Duplicate);

  // Re-read before each attempt, so a writer of another conversation costs a retry, not the delivery.
  KIV_TRY_ASSIGN(const std::string checkpoint_id,
                 execution::with_revision_retry(read.store, read.project.id, kSaveAttempts, kProjectBusy,
                                                [&](uint64_t revision) -> core::Result<std::string> {
                                                  read.project.project_revision = revision;
                                                  return save_delivery_checkpoint(read, binding, key,
                                                                                  hook.name);
                                                }));
  binding.checkpoint_id = checkpoint_id;
  binding.last_delivery_key = key;
  binding.last_hook_event = hook.name;
  KIV_TRY_ASSIGN(const ClientBinding saved, save_binding(read.store, read.project.id, binding, true));
  return checkpoint_answer(saved, Delivery::Saved);
}

}  // namespace

core::Result<std::string> read_event_input(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const size_t room = std::min(sizeof(buffer), kMaxEventBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::io(platform::system_error_text(errno)));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxEventBytes)
      return core::fail(core::Error::invalid_input("client event exceeds 1 MiB"));
  }
}

core::Result<std::optional<CompactionInput>> read_compaction_input(const Json& value) {
  if (value.is_null()) return std::optional<CompactionInput>{};
  const auto invalid = [] {
    return core::fail(core::Error::invalid_input("invalid kiv_compaction host envelope"));
  };
  // By name or by position (the observation, then an optional policy); an absent policy is the
  // default threshold, a null one is refused.
  const Json* observation_value = nullptr;
  const Json* policy_value = nullptr;
  if (value.is_object()) {
    for (const auto& member : value.items()) {
      if (member.key() == "observation")
        observation_value = &member.value();
      else if (member.key() == "policy")
        policy_value = &member.value();
      else
        return invalid();
    }
  } else if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
    observation_value = &value[0];
    if (value.size() == 2) policy_value = &value[1];
  } else {
    return invalid();
  }
  if (observation_value == nullptr) return invalid();
  auto observation = core::codec::read<core::compaction::CompactionObservation>(*observation_value);
  if (!observation) return invalid();
  core::compaction::CompactionPolicy policy{runtime::compaction::kDefaultThresholdPercent};
  if (policy_value != nullptr) {
    auto read = core::codec::read<core::compaction::CompactionPolicy>(*policy_value);
    if (!read) return invalid();
    policy = std::move(*read);
  }
  return std::optional<CompactionInput>(CompactionInput{std::move(*observation), std::move(policy)});
}

std::string delivery_key(const Json& parts) {
  return core::hash::sha256_hex(core::json::compact(parts));
}

core::Result<HookAnswer> handle_hook_event(const fs::path& root, const std::string& client,
                                           const std::string& work, std::string_view input) {
  if (input.size() > kMaxEventBytes)
    return core::fail(core::Error::invalid_input("client event exceeds 1 MiB"));
  auto parsed = core::json::parse(input);
  if (!parsed) return core::fail(core::Error::invalid_input("invalid client event JSON"));
  DeliveredEvent hook{.client = client, .work = work, .event = std::move(*parsed)};
  if (!hook.event.is_object()) hook.event = Json::object();
  hook.session_id = member_text(hook.event, "session_id");
  // The dialect itself was given on the command line; an event without its
  // conversation id is the host's fault, and the message says which member.
  if (is_dialect(hook.client) && core::text::is_blank(hook.session_id))
    return core::fail(core::Error::invalid_input(
        "client event lacks session_id: the host's conversation id (a text of 1 to 512 bytes) is required"));
  KIV_TRY(check_dialect(hook.client, hook.session_id));
  hook.name = member_text(hook.event, "hook_event_name");
  const bool context_event = is_one_of(hook.name, kContextEvents);
  if (!context_event && !is_one_of(hook.name, kCheckpointEvents))
    return core::fail(core::Error::unsupported_op("unsupported client lifecycle event"));
  KIV_TRY(check_cwd(root, member_text(hook.event, "cwd")));
  KIV_TRY_ASSIGN(const std::optional<CompactionInput> compaction,
                 read_compaction_input(member_or_null(hook.event, "kiv_compaction")));
  if (compaction) {
    if (hook.name != "PostCompact")
      return core::fail(core::Error::invalid_input("kiv_compaction is valid only after PostCompact"));
    KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
    KIV_TRY(core::compaction::validate_observation(compaction->observation, now));
    KIV_TRY(core::compaction::validate_threshold_percent(compaction->policy));
  }

  KIV_TRY_ASSIGN(const RuntimeLock lock, acquire_runtime_lock(root.string(), kClientsLockFolder,
                                                              binding_key(hook.client, hook.session_id)));
  if (!context_event) {
    // Looked up before the refresh, which may write: an unbound conversation's checkpoint writes nothing.
    KIV_TRY_ASSIGN(ProjectRead unrefreshed, open_project_read(root.string(), false));
    KIV_TRY_ASSIGN(const std::optional<ClientBinding> stored,
                   store::client::find_client_binding(unrefreshed.store, unrefreshed.project.id, hook.client,
                                                      hook.session_id));
    if (!stored) return HookAnswer{hook.name, checkpoint_answer(std::nullopt, Delivery::Unbound)};
  }
  // Under the conversation's lock and before the store is read: what another
  // machine published reaches the context this delivery answers with.
  if (hook.name == "SessionStart") hook.workspace_message = workspace::session_start_exchange(root);
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_read(root.string()));
  std::string model = member_text(hook.event, "model");
  KIV_TRY_ASSIGN(
      ClientBinding binding,
      bind_session(opened_read(read), runtime::client_hooks::ClientBindInput{
                                          .client = hook.client,
                                          .external_session = hook.session_id,
                                          .work = hook.work,
                                          .model = model.empty() ? "not-reported" : std::move(model)}));
  std::optional<Json> compaction_result;
  if (compaction) {
    KIV_TRY_ASSIGN(compaction_result, record_hook_compaction(read, binding.session_id, *compaction));
  }
  KIV_TRY_ASSIGN(Json answer, context_event ? answer_context_event(read, hook, std::move(binding),
                                                                   std::move(compaction_result))
                                            : answer_checkpoint_event(read, hook, std::move(binding)));
  return HookAnswer{std::move(hook.name), std::move(answer)};
}

Json host_answer(std::string_view client, HookAnswer answer) {
  answer.answer.erase("kiv");
  if (client == "codex") {
    if (answer.event == "PostCompact") answer.answer.erase("hookSpecificOutput");
    if (answer.event == "Interrupt") answer.answer = Json::object();
  }
  return std::move(answer.answer);
}

}  // namespace kiv::cli::client
