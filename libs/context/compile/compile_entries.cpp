#include "context/compile/compile_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::context::compile {
namespace {

void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

core::Status screen_context_request(const request::ContextRequest& request) {
  return core::secrets::reject_secret_value(core::codec::to_json(request));
}

core::Json context_request_to_value(const std::string& branch_selector,
                                    const request::ContextRequest& request) {
  core::Json value = core::Json::array();
  value.push_back(branch_selector);
  value.push_back(core::codec::to_json(request));
  return value;
}

core::Result<request::ContextRequest> prepare_branch_request(const std::string& branch_selector,
                                                             const request::ContextRequest& request) {
  KIV_TRY(core::secrets::reject_secret_value(context_request_to_value(branch_selector, request)));
  if (request.branch_id) return core::fail(core::Error::invalid_input("use only one branch selector"));
  using Kind = request::DeltaBaseline::Kind;
  if (request.delta_baseline.kind == Kind::Checkpoint || request.delta_baseline.kind == Kind::Revision)
    return core::fail(core::Error::invalid_input(
        "named branch context/delta uses the fork baseline; use context compile/delta for a checkpoint or "
        "revision baseline"));
  request::ContextRequest copy = request::clone_context_request(request);
  copy.delta_baseline = request::DeltaBaseline::branch_fork();
  return copy;
}

rules::RuleScopeRequest rule_scope_request(const request::ContextRequest& request,
                                           const std::optional<store::sessions::SessionRecord>& session) {
  rules::RuleScopeRequest scope;
  if (request.agent_id)
    scope.agent_id = request.agent_id;
  else if (session)
    scope.agent_id = session->agent_id;
  scope.paths = request.paths;
  scope.tags = request.tags;
  return scope;
}

core::Json canonical_request_value(const request::ContextRequest& request) {
  request::ContextRequest copy = request::clone_context_request(request);
  sort_unique(copy.goal_keys);
  if (copy.paths) sort_unique(*copy.paths);
  if (copy.tags) sort_unique(*copy.tags);
  return core::codec::to_json(copy);
}

std::string no_work_diagnostic(std::string_view project_key, std::string_view project_id, uint64_t revision,
                               std::string_view work_key_text) {
  return fmt::format(
      "CONTEXT INCOMPLETE\nProject: {} [{}] r{}\nRequested work: {}\nNo unambiguous active work projection "
      "was "
      "resolved. Run kiv intake inspect --json for source-backed organization actions, then specify a "
      "current "
      "--work key.\n",
      project_key, project_id, revision, work_key_text);
}

}  // namespace kiv::context::compile
