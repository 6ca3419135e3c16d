// The prepared stage of one work item, asked for before an agent starts or
// resumes it: the compiled context, whether the item can be taken and who
// holds it, what its management assessment requires, whether a user wait of
// the session's lineage is open, and the one next workflow step that follows
// from those. Reads the store and refreshes the sources through the context
// compile; records nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::workflow {

inline constexpr std::string_view kPreparedStage = "prepared";

// The next workflow step, in order of precedence.
inline constexpr std::string_view kResolveWait = "resolve_persistent_wait_before_resuming";
inline constexpr std::string_view kResolveContextGaps = "resolve_required_context_gaps";
inline constexpr std::string_view kInspectReadiness = "inspect_readiness_and_current_claim";
inline constexpr std::string_view kConsumeContext = "consume_context_then_start_or_resume_session";

struct StageRequest {
  std::string work;                    // the work item's external key
  std::optional<std::string> session;  // ULID of the session that prepares it
  std::optional<std::string> branch;   // the branch to compile for (name or id); none: the plain compile
  std::vector<std::string> goals;
  std::optional<std::string> source_sha;
  std::optional<uint64_t> budget;  // none: the context's default token budget
  bool operator==(const StageRequest&) const = default;
};

// What `work prepare` (and the prepare tool) asks of the stage view.
StageRequest stage_request_of(const PrepareArgs& args);

// The stage view, keys in byte order: `version`, `stage`, `work`, `ready`,
// `diagnostics` (the readiness blockers), `active_claims`, `context` (the
// compiled context's value form), `context_consumed` and `completion_claimed`
// (both false), `management`, `continuity` ({state, waits}) and `next_action`.
// The request is screened for secrets before any store read (RuleViolation);
// the first step that fails ends the call with its error.
core::Result<core::Json> build_stage_view(store::opening::StoreHandle& store,
                                          const std::filesystem::path& project_root,
                                          const StageRequest& request,
                                          const core::Clock& clock = core::system_clock());

}  // namespace kiv::runtime::workflow

namespace kiv::core::codec {
KIV_RECORD(runtime::workflow::StageRequest);
}  // namespace kiv::core::codec
