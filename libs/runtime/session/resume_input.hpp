// What `session resume` is asked: one member per option of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/token_budget.hpp"
#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::session {

inline constexpr uint64_t kDefaultResumeBudget = kiv::context::kDefaultTokenBudget;

// An absent path or tag list is "not given", which differs from any given
// list; an absent goal list is empty. `claim` and `no_claim` exclude each
// other, and `ttl_ms` comes only with `claim`.
struct ResumeInput {
  std::optional<std::string> from_session;  // a ULID, upper case
  std::optional<std::string> work;
  std::string agent;
  std::string provider;
  std::string model;
  bool claim = false;
  bool no_claim = false;
  std::optional<uint64_t> ttl_ms;
  uint64_t expected_revision = 0;
  uint64_t budget = kDefaultResumeBudget;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> tag;
  std::vector<std::string> goal;
  std::optional<std::string> source_sha;
  bool operator==(const ResumeInput&) const = default;
};

}  // namespace kiv::runtime::session

namespace kiv::core::codec {
KIV_RECORD(runtime::session::ResumeInput);
}  // namespace kiv::core::codec
