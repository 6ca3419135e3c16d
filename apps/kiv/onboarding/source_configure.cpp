/*
 * Turns the results of two source configuration handlers into command output. Each function
 * resolves the project root, calls the handler it was given and prints what came back; the
 * configuring itself is the handler's work. A preview prints the command line that accepts it, and
 * the fingerprint in that line ties the later acceptance to the plan shown.
 */
#include "kiv/onboarding/source_configure.hpp"

#include <filesystem>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::onboarding::ConfigurationOutcome;

constexpr std::string_view kStatusInterpretation =
    "stored write outcome and current bytes are separate observations; pending/conflicting results require "
    "inspection, never automatic replay";

}  // namespace

core::Status run_source_configure(
    Frame& frame, const SourceConfigureArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceConfigure> configure) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::onboarding::SourceConfiguration done, configure(root, args));
  switch (done.outcome) {
    case ConfigurationOutcome::Preview: {
      Json preview = {{"preview", done.plan}, {"requires_accept", true}, {"status", "preview"}};
      // The line that accepts exactly this plan; its key sorts first, above the plan.
      const auto fingerprint = done.plan.is_object() ? done.plan.find("fingerprint") : done.plan.end();
      // A plan that is no object, or has no string fingerprint, is still printed, only without
      // `accept_command`. Quoting keeps a manifest path with spaces one argument when the line is
      // pasted into a shell.
      if (fingerprint != done.plan.end() && fingerprint->is_string())
        preview["accept_command"] = kiv_command(frame.globals) + " source configure --manifest " +
                                    core::text::shell_word(args.manifest) + " --accept --expected-preview " +
                                    core::text::shell_word(fingerprint->get<std::string>());
      return frame.out.write(core::json::pretty(preview) + "\n");
    }
    case ConfigurationOutcome::NoChange: {
      const Json unchanged = {
          {"configuration_write_performed", false}, {"ok", true},
          {"project_id", done.project_id},          {"project_revision", done.project_revision},
          {"runtime_write_performed", false},       {"write_outcome", "no_change"}};
      return frame.out.write(core::json::pretty(unchanged) + "\n");
    }
    // The other two outcomes return inside the switch, so everything after it deals with an
    // applied configuration.
    case ConfigurationOutcome::Applied:
      break;
  }
  if (frame.globals.json) {
    KIV_TRY(frame.out.write(core::json::pretty(done.receipt) + "\n"));
  } else {
    KIV_TRY(frame.out.write("Source configuration applied; receipt " +
                            source::access::path_label(done.receipt_path) + "\n"));
  }
  // The receipt is printed before the indexing status becomes the command's result, so a
  // configuration that was applied but failed to index still shows its receipt.
  return done.indexed;
}

core::Status run_source_configure_status(
    Frame& frame, const SourceConfigureStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceConfigureStatus> inspect) {
  // Only failure matters here, the digits are not used: a malformed fingerprint ends the command
  // before the project is resolved or the handler called.
  KIV_TRY(runtime::onboarding::configuration_digits(args.preview_fingerprint));
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::onboarding::ConfigurationStatus status, inspect(root, args));
  // `ok` means the status could be read, not that the configuration succeeded; that outcome is in
  // `receipt`. `current_fingerprint` is null when the handler gives none, so the key is present
  // either way.
  const Json document = {
      {"ok", true},
      {"read_only", true},
      {"receipt", status.receipt},
      {"observed_configuration", core::codec::to_json(status.observed)},
      {"current_fingerprint", status.current_fingerprint ? Json(*status.current_fingerprint) : Json(nullptr)},
      {"interpretation", kStatusInterpretation},
      {"source_write_performed", false},
      {"runtime_write_performed", false}};
  return frame.out.write(core::json::pretty(document) + "\n");
}

}  // namespace kiv::cli::onboarding
