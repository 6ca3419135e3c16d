/*
 * Each command settles the project's canonical root, calls its handler with it and prints the
 * answer through the `render` overload for the answer's type. Relocate and recover can answer with
 * one of several types, so their outcomes are visited to reach the right overload. A step that
 * fails returns its error at once, so nothing is printed unless the handler gave an answer.
 */
#include "kiv/relocation/relocation_commands.hpp"

#include <filesystem>
#include <utility>
#include <variant>

#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/relocation/relocation_operations.hpp"

namespace kiv::cli::relocation {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;
using runtime::relocation::RelocationPreview;
using runtime::relocation::RelocationRun;
using runtime::relocation::RelocationStatus;

core::Status print(Frame& frame, const Json& value) {
  return frame.out.write(core::json::pretty(value) + "\n");
}

core::Status render(Frame& frame, const RelocationPreview& preview) {
  return print(frame, Json{{"preview", preview.plan}, {"status", "preview"}});
}

core::Status render(Frame& frame, const RelocationStatus& status) {
  // Both optional members are written even when absent, as null, so the set of keys stays the
  // same. The marker goes through a lossy conversion because JSON strings must be valid UTF-8.
  const Json observed = {
      {"configuration_fingerprint",
       status.configuration_fingerprint ? Json(*status.configuration_fingerprint) : Json()},
      {"pending_marker",
       status.pending_marker ? Json(core::text::lossy_utf8(*status.pending_marker)) : Json()},
      {"project_revision", status.project_revision},
      {"source_fingerprint", status.source.fingerprint},
      {"source_locator", status.source.locator},
      {"source_revision", status.source.revision}};
  return print(frame, Json{{"observed", observed}, {"read_only", true}, {"receipt", status.receipt}});
}

// The receipt as the run left it, then how the run ended.
core::Status render(Frame& frame, const RelocationRun& run) {
  // If printing fails, that error is returned and the run's own ending is not reported.
  KIV_TRY(print(frame, run.receipt));
  return run.completion;
}

// Each type an outcome can hold needs a `render` overload declared above this template, or the
// visit does not compile.
template <class Outcome>
core::Status render_outcome(Frame& frame, const Outcome& outcome) {
  return std::visit([&](const auto& answer) { return render(frame, answer); }, outcome);
}

}  // namespace

core::Status run_relocate(Frame& frame, const RelocateArgs& args,
                          HandlerOf<Operation::SourceRelocate> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  // Resolved before the arguments are looked at, so a failure here stops a preview as well as an
  // accept.
  KIV_TRY_ASSIGN(const fs::path state_directory, resolve_project_root(root.string(), RootMode::Read));
  KIV_TRY_ASSIGN(const runtime::relocation::RelocationOutcome outcome, handler(root, state_directory, args));
  return render_outcome(frame, outcome);
}

core::Status run_relocate_status(Frame& frame, const RelocateStatusArgs& args,
                                 HandlerOf<Operation::SourceRelocateStatus> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const RelocationStatus status, handler(root, args));
  return render(frame, status);
}

core::Status run_relocate_recover(Frame& frame, const RelocateRecoverArgs& args,
                                  HandlerOf<Operation::SourceRelocateRecover> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::relocation::RecoveryOutcome outcome, handler(root, args));
  return render_outcome(frame, outcome);
}

}  // namespace kiv::cli::relocation
