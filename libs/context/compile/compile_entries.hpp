// The checks at the two entries of the work context compiler, made before the
// store is read, and the request-derived values the compilation needs: the
// rule scope of the request, the canonical request that the context hash
// covers, and the diagnostic shown when no work item can be resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/request/context_request.hpp"
#include "context/rules/rule_context.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::context::compile {

inline constexpr std::string_view kUnresolvedWorkKey = "(unresolved work)";

// The request as a value, screened for secrets: the plain entry's steps before any read.
core::Status screen_context_request(const request::ContextRequest& request);

// [selector, request] as one value, which the branch entry screens.
core::Json context_request_to_value(const std::string& branch_selector,
                                    const request::ContextRequest& request);

// The branch entry's checks, in order (secret screen, one branch selector, a
// fork baseline), and the request it compiles: a copy whose delta baseline is
// the branch fork.
core::Result<request::ContextRequest> prepare_branch_request(const std::string& branch_selector,
                                                             const request::ContextRequest& request);

// The agent of the request, else of the selected session; the request's paths and tags.
rules::RuleScopeRequest rule_scope_request(const request::ContextRequest& request,
                                           const std::optional<store::sessions::SessionRecord>& session);

// The request as the context hash covers it: goal keys, paths and tags sorted
// byte-wise without exact repeats (absent lists stay absent).
core::Json canonical_request_value(const request::ContextRequest& request);

// "CONTEXT INCOMPLETE\nProject: <key> [<id>] r<revision>\nRequested work: <work>\n…".
std::string no_work_diagnostic(std::string_view project_key, std::string_view project_id, uint64_t revision,
                               std::string_view work_key_text);

}  // namespace kiv::context::compile
