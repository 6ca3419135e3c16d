/*
 * Decides whether a context request may be used and lays out how requests, baselines and scopes
 * are read and written as records. The boolean check holds the rules, and the status form wraps it
 * with one fixed message that does not say which field was refused. The baseline rule is tied to
 * the record layout instead, so the request check never looks at the delta baseline.
 */
#include "context/request/context_request.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"

namespace kiv::context::request {
namespace {

using core::text::is_blank;

// An empty list has no blank entry, so it passes.
bool any_blank(const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (is_blank(e)) return true;
  return false;
}

// A baseline carries exactly the payload its kind names.
core::Status check_baseline(const DeltaBaseline& b) {
  bool needs_id = b.kind == DeltaBaseline::Kind::Checkpoint;
  bool needs_revision = b.kind == DeltaBaseline::Kind::Revision;
  // Each test compares two booleans, so a missing payload and a surplus one both fail. An Auto
  // baseline with revision 3 gives false != true and is refused.
  if (needs_id != b.id.has_value() || needs_revision != b.revision.has_value())
    return core::fail(core::Error::json("delta baseline members do not match its kind"));
  return {};
}

}  // namespace

ContextRequest default_context_request() {
  return ContextRequest{};
}

ContextRequest clone_context_request(const ContextRequest& request) {
  return request;
}

bool has_blank_request_entry(const ContextRequest& request) {
  if (any_blank(request.goal_keys)) return true;
  // Absent paths skip the test; the dereference is reached only when a list is there.
  if (request.paths && any_blank(*request.paths)) return true;
  return request.tags && any_blank(*request.tags);
}

bool validate_context_request(const ContextRequest& request) {
  // Both ends are allowed: 1 and 100000 pass, 0 and 100001 do not.
  if (request.token_budget < kMinTokenBudget || request.token_budget > kMaxTokenBudget) return false;
  if (is_blank(request.intent)) return false;
  if (request.work_item_key && is_blank(*request.work_item_key)) return false;
  if (request.agent_id && is_blank(*request.agent_id)) return false;
  return !has_blank_request_entry(request);
}

std::string context_request_rule() {
  return fmt::format("context needs nonblank request fields and a {}..{} token budget", kMinTokenBudget,
                     kMaxTokenBudget);
}

core::Status check_context_request(const ContextRequest& request) {
  if (!validate_context_request(request))
    return core::fail(core::Error::invalid_input(context_request_rule()));
  return {};
}

}  // namespace kiv::context::request

namespace kiv::core::codec {

using context::request::ContextRequest;
using context::request::DeltaBaseline;
using context::request::WorkScope;

namespace {
// `detached` is written only when set; an absent key reads as false.
FieldLayout<ContextRequest> detached_field() {
  FieldLayout<ContextRequest> f = field<&ContextRequest::detached>().defaulted();
  f.absent = Absent::Omit;
  f.is_absent = [](const ContextRequest& r) { return !r.detached; };
  return f;
}
}  // namespace

// The payload keys are left out when unset, so an automatic baseline is written as its kind alone.
KIV_RECORD_LAYOUT(DeltaBaseline, .check = context::request::check_baseline,
                  .fields = {field<&R::kind>(), field<&R::id, AsUlid>().omit_when_absent(),
                             field<&R::revision>().omit_when_absent()});
KIV_RECORD_LAYOUT(ContextRequest,
                  .fields = {field<&R::work_item_key>(), field<&R::session_id, AsUlid>(), detached_field(),
                             field<&R::agent_id>(), field<&R::branch_id, AsUlid>(), field<&R::goal_keys>(),
                             field<&R::paths>(), field<&R::tags>(), field<&R::source_sha>(),
                             field<&R::intent>(), field<&R::token_budget>(), field<&R::delta_baseline>()});
KIV_RECORD_LAYOUT(WorkScope, .fields = {field<&R::project_key>(), field<&R::paths>(), field<&R::tags>(),
                                        field<&R::work_item_key>(), field<&R::agent_id>()});

}  // namespace kiv::core::codec
