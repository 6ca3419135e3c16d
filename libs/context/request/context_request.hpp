// What a caller asks a context for: the work, session, agent and branch it is
// about, the narrowing paths and tags, the token budget and where the
// recent-change window starts; and the scope that rules are judged against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/token_budget.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"

namespace kiv::context::request {

// Where the recent-change window of a context starts.
struct DeltaBaseline {
  enum class Kind : uint8_t { Auto, BranchFork, Checkpoint, Revision };
  Kind kind = Kind::Auto;
  std::optional<std::string> id;     // Checkpoint: the checkpoint's ULID
  std::optional<uint64_t> revision;  // Revision: the project revision

  static DeltaBaseline automatic() { return {}; }
  static DeltaBaseline branch_fork() { return {Kind::BranchFork, {}, {}}; }
  static DeltaBaseline checkpoint(std::string checkpoint_id) {
    return {Kind::Checkpoint, std::move(checkpoint_id), {}};
  }
  static DeltaBaseline at_revision(uint64_t r) { return {Kind::Revision, {}, r}; }
  bool operator==(const DeltaBaseline&) const = default;
};

inline constexpr std::string_view kDefaultIntent = "work";

struct ContextRequest {
  std::optional<std::string> work_item_key;  // external key, or id inside a workstream
  std::optional<std::string> session_id;     // ULID
  bool detached = false;
  std::optional<std::string> agent_id;
  std::optional<std::string> branch_id;  // ULID
  std::vector<std::string> goal_keys;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> source_sha;
  std::string intent = std::string(kDefaultIntent);
  uint64_t token_budget = kDefaultTokenBudget;
  DeltaBaseline delta_baseline;
  bool operator==(const ContextRequest&) const = default;
};

// The scope rules are judged against; an absent member is unknown, not empty.
struct WorkScope {
  std::optional<std::string> project_key;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> work_item_key;
  std::optional<std::string> agent_id;
  bool operator==(const WorkScope&) const = default;
};

ContextRequest default_context_request();
ContextRequest clone_context_request(const ContextRequest& request);

// True when a goal key, a path or a tag (in that order) is blank.
bool has_blank_request_entry(const ContextRequest& request);
bool validate_context_request(const ContextRequest& request);
// validate_context_request as a failure value: InvalidInput with the fixed message.
core::Status check_context_request(const ContextRequest& request);
// Its refusal: "context needs nonblank request fields and a 1..100000 token budget".
std::string context_request_rule();

}  // namespace kiv::context::request

namespace kiv::core::codec {
KIV_ENUM(context::request::DeltaBaseline::Kind, "auto", "branch_fork", "checkpoint", "revision");
KIV_RECORD(context::request::DeltaBaseline);
KIV_RECORD(context::request::ContextRequest);
KIV_RECORD(context::request::WorkScope);
}  // namespace kiv::core::codec
