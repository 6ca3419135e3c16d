/*
 * Turns the bytes a host sends into a checked HookDelivery, and the runtime's outcome back into
 * the JSON that is printed. read_event_input collects the bytes up to a limit; read_hook_delivery
 * parses them, stops at the first rule they break and leaves the optional compaction envelope to
 * read_compaction_input. On the way back hook_answer builds the full answer and host_answer cuts
 * it to what the client's dialect takes. No state is kept between calls.
 */
#include "kiv/client/hook_events.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/compaction/validation.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "kiv/frame/project_root.hpp"
#include "platform/system_error.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/project_root.hpp"

namespace kiv::cli::client {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::client_hooks::Delivery;
using runtime::client_hooks::HookCheckpoint;
using runtime::client_hooks::HookContext;

// The member's text; empty when it is absent or not a text.
std::string member_text(const Json& event, const char* name) {
  auto found = event.find(name);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Keeps the member's JSON type, unlike member_text. An absent member and an explicit null come out
// the same.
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
  // canonical resolves symbolic links and fails on a path that does not exist, so the comparison
  // below sees the real folder: a link inside the project that leads out of it is refused.
  const fs::path canonical = fs::canonical(fs::path(cwd), ec);
  if (ec)
    return core::fail(core::Error::io(
        fmt::format("client event cwd {}: {}", cwd, platform::system_error_text(ec.value()))));
  if (!frame::path_lies_inside(canonical, root))
    return core::fail(core::Error::rule_violation("client event belongs to a different project"));
  return {};
}

Json context_answer(const HookDelivery& delivery, HookContext context) {
  Json listed = Json::array();
  for (const auto& execution : context.executions) listed.push_back(core::codec::to_json(execution));
  Json kiv{{"additional_context_tokens", context.tokens},
           {"binding", core::codec::to_json(context.binding)},
           {"checkpoint_saved", false},
           {"context_ready", context.context_ready},
           {"executions", std::move(listed)}};
  if (context.compaction) kiv["compaction"] = std::move(*context.compaction);
  return Json{{"continue", true},
              {"hookSpecificOutput", Json{{"additionalContext", std::move(context.additional_context)},
                                          {"hookEventName", delivery.name}}},
              {"kiv", std::move(kiv)}};
}

Json checkpoint_answer(const HookCheckpoint& checkpoint) {
  // A duplicate delivery counts as saved: it answers true for both checkpoint_saved and duplicate.
  // An unbound conversation gives false for both.
  return Json{{"continue", true},
              {"kiv", Json{{"binding",
                            checkpoint.binding ? core::codec::to_json(*checkpoint.binding) : Json(nullptr)},
                           {"checkpoint_saved", checkpoint.delivery != Delivery::Unbound},
                           {"duplicate", checkpoint.delivery == Delivery::Duplicate}}}};
}

}  // namespace

core::Result<std::string> read_event_input(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Allows one byte more than the limit in total, so an input of exactly the limit still reaches
    // its end of file and a longer one is noticed by a single extra byte. The loop returns once
    // the size passes the limit, so room is at least 1 here and a read of 0 really means the end.
    const size_t room = std::min(sizeof(buffer), kMaxEventBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      // A signal interrupted the read before any byte was transferred, so nothing is lost by
      // trying again.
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
      // An unknown member refuses the whole envelope, so a misspelt `policy` is not silently taken
      // as the default threshold.
      if (member.key() == "observation")
        observation_value = &member.value();
      else if (member.key() == "policy")
        policy_value = &member.value();
      else
        return invalid();
    }
  } else if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
    observation_value = &value[0];
    // A pointer left null means that no policy was sent. A policy sent as JSON null sets the
    // pointer and then fails in the codec below.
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

core::Result<HookDelivery> read_hook_delivery(const fs::path& root, const std::string& client,
                                              const std::string& work, std::string_view input) {
  if (input.size() > kMaxEventBytes)
    return core::fail(core::Error::invalid_input("client event exceeds 1 MiB"));
  auto parsed = core::json::parse(input);
  if (!parsed) return core::fail(core::Error::invalid_input("invalid client event JSON"));
  Json event = std::move(*parsed);
  // Valid JSON that is not an object is treated as an event without members, so `[]` under a known
  // dialect is answered with the missing session_id message.
  if (!event.is_object()) event = Json::object();
  HookDelivery hook{.client = client, .session_id = member_text(event, "session_id"), .work = work};
  // The dialect itself was given on the command line; an event without its
  // conversation id is the host's fault, and the message says which member.
  if (runtime::client_hooks::is_dialect(hook.client) && core::text::is_blank(hook.session_id))
    return core::fail(core::Error::invalid_input(
        "client event lacks session_id: the host's conversation id (a text of 1 to 512 bytes) is required"));
  KIV_TRY(runtime::client_hooks::check_dialect(hook.client, hook.session_id));
  hook.name = member_text(event, "hook_event_name");
  if (!runtime::client_hooks::is_context_event(hook.name) &&
      !runtime::client_hooks::is_checkpoint_event(hook.name))
    return core::fail(core::Error::unsupported_op("unsupported client lifecycle event"));
  KIV_TRY(check_cwd(root, member_text(event, "cwd")));
  // The envelope is read before the event name is compared, so a malformed one is reported as
  // malformed even on `Stop`.
  KIV_TRY_ASSIGN(hook.compaction, read_compaction_input(member_or_null(event, "kiv_compaction")));
  if (hook.compaction) {
    if (hook.name != "PostCompact")
      return core::fail(core::Error::invalid_input("kiv_compaction is valid only after PostCompact"));
    KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
    KIV_TRY(core::compaction::validate_observation(hook.compaction->observation, now));
    KIV_TRY(core::compaction::validate_threshold_percent(hook.compaction->policy));
  }
  // None of these is required: a missing or non-text turn_id, trigger or model becomes empty text,
  // and stop_hook_active is passed on as the JSON it came as, or null.
  hook.turn_id = member_text(event, "turn_id");
  hook.trigger = member_text(event, "trigger");
  hook.stop_hook_active = member_or_null(event, "stop_hook_active");
  hook.model = member_text(event, "model");
  return hook;
}

// The type held by the outcome picks the shape of the answer, not the event name; the name is
// carried along because host_answer decides by it.
HookAnswer hook_answer(const HookDelivery& delivery, runtime::client_hooks::HookOutcome outcome) {
  if (auto* context = std::get_if<HookContext>(&outcome))
    return HookAnswer{delivery.name, context_answer(delivery, std::move(*context))};
  return HookAnswer{delivery.name, checkpoint_answer(std::get<HookCheckpoint>(outcome))};
}

Json host_answer(std::string_view client, HookAnswer answer) {
  // `kiv` is removed for every client. For codex, a context answer after PostCompact then keeps
  // `continue` alone, and an Interrupt answer becomes an empty object.
  answer.answer.erase("kiv");
  if (client == "codex") {
    if (answer.event == "PostCompact") answer.answer.erase("hookSpecificOutput");
    if (answer.event == "Interrupt") answer.answer = Json::object();
  }
  // A returned member is not moved implicitly, so without std::move the document would be copied.
  return std::move(answer.answer);
}

}  // namespace kiv::cli::client
