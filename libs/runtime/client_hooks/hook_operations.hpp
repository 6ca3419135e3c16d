// The host hooks' store work: the answer to one delivered lifecycle event of
// a host conversation, and the work item a hook installation is for. A
// context event (SessionStart, PostCompact) gives the agent its working
// context; a checkpoint event (PreCompact, Stop, SessionEnd, Interrupt) saves
// the conversation's continuity as one checkpoint per delivery, so a host that
// repeats a delivery gets the same answer and no second checkpoint. The
// program reads the event, checks it, holds the conversation's runtime lock
// around the answer and prints it in the host's format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/client_hooks/client_binding.hpp"
#include "runtime/client_hooks/client_inputs.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "runtime/opened_read.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::client_hooks {

// The most tokens of additional context a context event gives, and the most
// a Codex SessionStart handler is told it may pass on.
inline constexpr uint64_t kAdditionalContextBudget = 10000;

// The host's report of a compaction it made, carried as `kiv_compaction`.
struct CompactionInput {
  core::compaction::CompactionObservation observation;
  core::compaction::CompactionPolicy policy;
};

// One delivered event, as the program read and checked it.
struct HookDelivery {
  std::string client;      // the dialect the command line names
  std::string session_id;  // the host's conversation id
  std::string name;        // the event's name
  std::string work;        // the work key the hook was installed for
  std::string turn_id;     // these three are part of a checkpoint's delivery key
  std::string trigger;
  core::Json stop_hook_active;
  std::string model;                          // empty when the host names none
  std::optional<CompactionInput> compaction;  // only after PostCompact
  // What the session-start workspace exchange has to tell the agent, if anything.
  std::optional<std::string> workspace_message;
};

// How the program opens its project for one delivery. Each call closes the
// read an earlier call returned.
struct HookReads {
  std::function<core::Result<OpenedRead>()> unrefreshed;  // the store as it is, nothing refreshed
  std::function<core::Result<OpenedRead>()> refreshed;    // after every source is refreshed
};

// What a context event gives the agent.
struct HookContext {
  std::string additional_context;
  uint64_t tokens = 0;    // of the additional context
  ClientBinding binding;  // as saved, measured against the context given
  bool context_ready = false;
  std::vector<execution::ExecutionObservation> executions;
  std::optional<core::Json> compaction;  // the recorded compaction, without its guidance
};

// What a checkpoint event did.
enum class Delivery {
  Saved,      // a new delivery, its checkpoint saved
  Duplicate,  // a repeat of one already saved
  Unbound,    // a conversation without a binding: nothing saved
};

struct HookCheckpoint {
  std::optional<ClientBinding> binding;  // none when Unbound
  Delivery delivery = Delivery::Unbound;
};

using HookOutcome = std::variant<HookContext, HookCheckpoint>;

// Whether the event is one of the context events.
bool is_context_event(std::string_view name);
// Whether the event is one of the checkpoint events.
bool is_checkpoint_event(std::string_view name);

// The delivery key: SHA-256 hex of the compact JSON of
// [client, session, event, turn_id, trigger, stop_hook_active,
//  progress_revision, [[source id, fingerprint, freshness]…], work revision].
std::string delivery_key(const core::Json& parts);

// The answer to the delivered event. A checkpoint event of a conversation
// that has no binding yet (one that never started, such as a Codex run that
// only ends) is looked up before any refresh and answered with nothing saved
// and nothing started: there is no context it could have continued. Otherwise
// the conversation is bound on the refreshed read, a compaction the event
// reports is recorded, and the event is answered: BudgetExceeded when the
// additional context would pass kAdditionalContextBudget, nothing saved then.
core::Result<HookOutcome> answer_hook_event(const HookReads& reads, const HookDelivery& delivery);

// The work item a Codex hook installation is for, on a refreshed read whose
// projection is complete (SourceStale kRefreshIncomplete otherwise).
core::Result<store::projection::ProjectedWorkItem> find_install_work(const OpenedRead& read,
                                                                     const ClientInstallInput& input);

}  // namespace kiv::runtime::client_hooks
