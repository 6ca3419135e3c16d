#include "core/execution/status_guidance.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/text.hpp"

namespace kiv::core::execution {

namespace {

Result<std::string> json_string(std::string_view s) {
  if (!text::is_valid_utf8(s))
    return fail(Error::json("text is not valid UTF-8 and cannot be written as JSON"));
  std::string out;
  json::append_quoted(out, s);
  return out;
}

std::string or_none(const std::optional<std::string>& v) {
  return v ? *v : std::string("none");
}

}  // namespace

Result<std::string> execution_status_guidance(const execution::ExecutionView& e) {
  using execution::ExecutionState;
  KIV_TRY_ASSIGN(std::string operation, json_string(e.operation_key));
  KIV_TRY_ASSIGN(std::string purpose, json_string(e.purpose));
  KIV_TRY_ASSIGN(std::string state, json_string(codec::enum_name(e.state)));
  std::string out;
  out += fmt::format("Execution: {} | operation: {} | purpose: {}\n", e.id, operation, purpose);
  out += fmt::format("Origin session: {} | branch: {} | revision: {}\n", e.session_id,
                     e.branch_id ? *e.branch_id : std::string("main"), e.revision);
  out += fmt::format("Recorded state: {} | started: {} | finished: {} | exit: {} | signal: {}\n", state,
                     text::number_or_none(e.started_at), text::number_or_none(e.finished_at),
                     text::number_or_none(e.exit_code), text::number_or_none(e.signal));
  out += fmt::format("Logs: {}; {} | receipt: {}\n", or_none(e.stdout_path), or_none(e.stderr_path),
                     or_none(e.receipt_path));
  bool terminal = e.state == ExecutionState::Succeeded || e.state == ExecutionState::Failed;
  out +=
      terminal
          ? "A supervisor completion is recorded; read the result and logs before advancing work."
          : "Current outcome is unverified by context compilation. Use kiv execution inspect before acting; "
            "do not automatically retry or kill this operation.";
  return out;
}

}  // namespace kiv::core::execution
