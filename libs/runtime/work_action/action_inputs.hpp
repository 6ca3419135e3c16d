// What the work state changes are asked: the five of `progress`, `block`,
// `unblock`, `cancel` and `reopen` share one record, `complete` has its own;
// one member per option of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::work_action {

inline constexpr std::string_view kDefaultResponseView = "full";

struct ActionArgs {
  std::string work;
  std::string session;
  std::string reason;
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> blocker;
  uint64_t expected_revision = 0;
  std::string response_view = std::string(kDefaultResponseView);  // full or summary
  bool operator==(const ActionArgs&) const = default;
};

struct CompleteArgs {
  std::string work;
  std::string session;
  std::string reason;
  std::string input;
  uint64_t expected_revision = 0;
  std::string response_view = std::string(kDefaultResponseView);
  bool operator==(const CompleteArgs&) const = default;
};

}  // namespace kiv::runtime::work_action

namespace kiv::core::codec {
KIV_RECORD(runtime::work_action::ActionArgs);
KIV_RECORD(runtime::work_action::CompleteArgs);
}  // namespace kiv::core::codec
