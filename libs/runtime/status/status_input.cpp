/*
 * Checks the limit of a ready request and tells the codec how the two request records are laid
 * out. The check and its error text draw on the same two constants, so a changed bound moves both
 * together.
 */
#include "runtime/status/status_input.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"

namespace kiv::runtime::status {

std::string ready_limit_rule() {
  return fmt::format("ready limit must be {}..{}", kMinReadyLimit, kMaxReadyLimit);
}

// Both ends are allowed: 1 and 100 pass, while 0 and 101 fail with the rule as the message.
core::Status check_ready_limit(const ReadyInput& input) {
  if (input.limit >= kMinReadyLimit && input.limit <= kMaxReadyLimit) return {};
  return core::fail(core::Error::invalid_input(ready_limit_rule()));
}

}  // namespace kiv::runtime::status

namespace kiv::core::codec {

using runtime::status::ReadyInput;
using runtime::status::StatusInput;

// The tools' members first, in their array order (every one of them given there); then the command line's
// own.
KIV_RECORD_LAYOUT(StatusInput, .min_elements = 6,
                  .fields = {field<&R::view>().defaulted(), field<&R::work>().defaulted(), field<&R::goal>(),
                             field<&R::milestone>(), field<&R::branch>(), field<&R::source_sha>(),
                             field<&R::queue>().command_line_only(),
                             field<&R::offset>().defaulted().command_line_only(),
                             field<&R::page_size>().defaulted().command_line_only(),
                             field<&R::cached>().defaulted().command_line_only()});

// `cached` is marked for the command line alone, which leaves `branch` and `limit` as the members
// a tool call can give.
KIV_RECORD_LAYOUT(ReadyInput, .fields = {field<&R::branch>(), field<&R::limit>().defaulted(),
                                         field<&R::cached>().defaulted().command_line_only()});

}  // namespace kiv::core::codec
