// What `session resume` and the resume tool are asked, in the tool's order.
// The tool names the predecessor `session` and always gives it, and resumes
// into a conversation; the work selector is the command line's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/token_budget.hpp"
#include "core/codec/record_declaration.hpp"
#include "store/sessions/session_payload_values.hpp"

namespace kiv::runtime::session {

inline constexpr uint64_t kDefaultResumeBudget = kiv::context::kDefaultTokenBudget;

// An absent path or tag list is "not given", which differs from any given
// list; an absent goal list is empty. The command line's `--claim` and
// `--no-claim` set the claim to acquire and none, and exclude each other;
// `ttl_ms` comes only with acquire. No budget: the default budget.
struct ResumeInput {
  std::optional<std::string> from_session;  // a ULID, upper case
  std::string conversation;
  std::string agent;
  std::string provider;
  std::string model;
  uint64_t expected_revision = 0;
  store::sessions::ResumeClaimMode claim = store::sessions::ResumeClaimMode::Inherit;
  std::optional<uint64_t> ttl_ms;
  std::optional<uint64_t> budget;
  std::optional<std::string> source_sha;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> tag;
  std::vector<std::string> goal;
  std::optional<std::string> work;
  bool operator==(const ResumeInput&) const = default;
};

}  // namespace kiv::runtime::session

namespace kiv::core::codec {
KIV_RECORD(runtime::session::ResumeInput);
}  // namespace kiv::core::codec
