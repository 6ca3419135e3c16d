// What the session commands and the work claim commands are asked: the
// records the command line reads its options into through its grammar, one
// member per option, and that the session operations take. The session tools
// read the same records where both programs run the operation (their
// layouts say on each member where the two forms differ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "store/sessions/session_payload_values.hpp"

namespace kiv::runtime::session {

// `session list` shows 20 sessions unless told otherwise; `kiv_session_list`
// pages this client's sessions 20 at a time, the default its schema publishes.
inline constexpr uint64_t kDefaultSessionListLimit = 20;
inline constexpr uint64_t kDefaultClientSessionListLimit = 20;
// The most sessions one listing returns.
inline constexpr uint64_t kMaxSessionListLimit = 1000;
inline constexpr uint64_t kDefaultHistoryLimit = 20;

// Which active session a command acts for: named by its id, or by the agent
// that runs it. Both absent: the one active session on the current branch.
struct Selection {
  std::optional<std::string> session;  // a ULID
  std::optional<std::string> agent;
  bool operator==(const Selection&) const = default;
};

// `session start`, and the start tool. The tool requires the work, and binds
// the session to its conversation, on a branch it may select; the command line
// gives neither of those.
struct SessionStartArgs {
  std::optional<std::string> work;  // external key
  std::string conversation;
  std::string agent;
  std::string provider;
  std::string model;
  uint64_t expected_revision = 0;
  bool claim = false;
  std::optional<uint64_t> ttl_ms;  // only with `claim`
  std::optional<std::string> branch;
  bool operator==(const SessionStartArgs&) const = default;
};

// `session list`, and the list tool; the listing refuses a limit outside
// 1..1000. None: the program's default limit (the command line's default
// always gives one). The tool pages the caller's own sessions below a revision;
// the command line lists the project's, or only its active ones.
struct SessionListArgs {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> before_revision;
  bool active = false;
  bool operator==(const SessionListArgs&) const = default;
};

// `session show`, and the session tool's read of one session.
struct SessionShowArgs {
  std::string id;  // a ULID
  bool operator==(const SessionShowArgs&) const = default;
};

// `session checkpoint`. The agent is the declared caller; it selects the
// session only when no session id is given. The checkpoint tool reads the
// same record, less the work selector, and names its session always.
struct CheckpointArgs {
  Selection selection;
  std::optional<std::string> work;
  std::string context_hash;
  std::string digest;
  std::string next_action;
  std::vector<std::string> open_loop;
  std::vector<std::string> changed_entity;
  uint64_t expected_revision = 0;  // the project revision, not the session's
  bool operator==(const CheckpointArgs&) const = default;
};

// `session end`. The end tool reads the same record, less the agent and work
// selectors, and names its session always.
struct EndArgs {
  Selection selection;
  std::optional<std::string> work;
  store::sessions::SessionEndOutcome outcome = store::sessions::SessionEndOutcome::Ended;
  uint64_t expected_revision = 0;
  bool operator==(const EndArgs&) const = default;
};

// `work claim`.
struct ClaimArgs {
  std::string work;  // external key
  Selection selection;
  std::optional<uint64_t> ttl_ms;  // none: the claim never expires
  uint64_t expected_revision = 0;
  bool operator==(const ClaimArgs&) const = default;
};

// `work release`.
struct ReleaseArgs {
  std::string work;
  Selection selection;
  std::string claim;  // a ULID
  uint64_t expected_revision = 0;
  bool operator==(const ReleaseArgs&) const = default;
};

// `work handoff`; a claim lifetime only for a receiving session.
struct HandoffArgs {
  std::string work;
  Selection selection;
  std::optional<std::string> to_session;  // a ULID
  std::optional<uint64_t> ttl_ms;
  uint64_t expected_revision = 0;
  bool operator==(const HandoffArgs&) const = default;
};

// `work history`: its own session filter, no selection.
struct HistoryArgs {
  std::string work;
  std::optional<std::string> session;  // a ULID
  bool all_branches = false;
  std::optional<std::string> event_type;
  uint64_t after_revision = 0;
  std::optional<std::string> cursor;  // the JSON `next_cursor` of the previous page
  uint64_t limit = kDefaultHistoryLimit;
  bool operator==(const HistoryArgs&) const = default;
};

// Where a page of `work history` ended: the position of its last event, which
// the caller hands back to read on.
struct HistoryCursor {
  int64_t created_at = 0;
  std::string event_id;    // a ULID
  std::string project_id;  // a ULID
  uint64_t project_revision = 0;
  bool operator==(const HistoryCursor&) const = default;
};

}  // namespace kiv::runtime::session

namespace kiv::core::codec {
KIV_RECORD(runtime::session::Selection);
KIV_RECORD(runtime::session::SessionStartArgs);
KIV_RECORD(runtime::session::SessionListArgs);
KIV_RECORD(runtime::session::SessionShowArgs);
KIV_RECORD(runtime::session::CheckpointArgs);
KIV_RECORD(runtime::session::EndArgs);
KIV_RECORD(runtime::session::ClaimArgs);
KIV_RECORD(runtime::session::ReleaseArgs);
KIV_RECORD(runtime::session::HandoffArgs);
KIV_RECORD(runtime::session::HistoryArgs);
KIV_RECORD(runtime::session::HistoryCursor);
}  // namespace kiv::core::codec
