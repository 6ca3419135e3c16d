// Continuing a session's work in a new session: choose the session to continue
// from, check that it may be continued, gather what can be restored (its last
// successful checkpoint, or only the source facts and the delta since it
// started, with the gaps of that recovery), compile a preflight context,
// record the resume and compile the resumed session's context. Nothing but
// the source refresh is written before the resume itself is recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compile/compiled_context.hpp"
#include "core/error_report.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "store/opening/store_handle.hpp"
#include "store/resume/session_resume.hpp"

namespace kiv::runtime::session {

inline constexpr std::string_view kNoCheckpointGap =
    "No successful checkpoint: recover current source facts and delta since session start; unrecorded "
    "digest/next action/open loops are unavailable.";
inline constexpr std::string_view kLegacyCheckpointGap =
    "Legacy checkpoint has no saved session delta; its recorded next action and loops remain available.";

struct ResumeRequest {
  std::optional<std::string> from_session;  // without it the session is chosen
  std::optional<std::string> work;          // work external key
  std::string agent;
  std::string provider;
  std::string model;
  store::resume::ClaimMode claim_mode = store::resume::ClaimMode::Inherit;
  std::optional<uint64_t> ttl_ms;  // with ClaimMode::Acquire only
  uint64_t expected_revision = 0;
  // Passed on to the context compiler.
  std::optional<uint64_t> token_budget;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> goals;
  std::optional<std::string> source_sha;
};

struct ResumeResult {
  std::string selection_basis;  // explicit_session, active_session or latest_closed_session
  std::string from_session_id;
  std::optional<std::string> checkpoint_id;
  std::string recovery_basis;  // checkpoint or source_and_session_start
  std::vector<std::string> recovery_gaps;
  std::optional<core::Json> checkpoint_save;  // the recovery checkpoint's creation receipt
  std::optional<store::resume::ResumeOutcome> resumed;
  std::optional<std::string> event_id;
  std::optional<uint64_t> committed_project_revision;
  std::string context_phase;  // preflight, then resumed_session
  std::optional<context::compile::CompiledContext> context;
  std::optional<core::ErrorReport> context_error;
  bool context_ready = false;
  std::vector<execution::ExecutionObservation> executions;
  // Read by the programs' texts, not part of the result's JSON form: the work the
  // resume is for, whether the chosen session still runs (a closed one was ended,
  // interrupted or handed off) and the project revision the preflight read
  // (nothing is written before the resume is recorded).
  std::string work_key;
  bool from_session_active = false;
  uint64_t preflight_revision = 0;
};

// A program's own words for the steps a refused preflight names.
struct PreflightSteps {
  std::string resume;  // the resume, asked again once the gaps are repaired
  std::string start;   // starts the work without the resume
  std::string end;     // ends the chosen session, while it still runs
};

// What a caller does when the preflight context is not ready and no
// successor was started: repair the gaps it names (or the compilation's
// failure) and resume again, or start the work without the resume. The
// checkpoint a gap notice allows belongs to a session that still runs:
// for a closed session, the one the caller starts.
std::string preflight_next_step(const ResumeResult& result, const PreflightSteps& steps);

// A resume's own rules, which need no store: agent, provider, model and a named work item not blank, and
// a claim's time to live only with its acquisition.
core::Status check_resume_request(const ResumeRequest& request);
inline constexpr std::string_view kResumeIdentityRule =
    "resume selectors and target identity must not be blank";

// The one resume both programs run: the session the request names, else the
// one it selects; a tool resumes under its conversation's binding, the
// command line without one.
core::Result<ResumeResult> resume_session(store::opening::StoreHandle& store,
                                          const std::filesystem::path& project_root,
                                          const ResumeRequest& request,
                                          const std::optional<core::session::McpSessionBinding>& binding);

// resume_session without a host conversation binding.
core::Result<ResumeResult> select_resume_session(store::opening::StoreHandle& store,
                                                 const std::filesystem::path& project_root,
                                                 const ResumeRequest& request);

}  // namespace kiv::runtime::session
