#include "runtime/workflow/verification_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/codec/record_layout.hpp"
#include "core/completion/acceptance.hpp"
#include "core/completion/verification.hpp"
#include "core/error_details.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "runtime/completion/completion_report.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branches.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::core::codec {
using runtime::workflow::VerificationReportRequest;
KIV_RECORD_LAYOUT(VerificationReportRequest,
                  .fields = {field<&R::work>(), field<&R::report>(), field<&R::evidence_key>(),
                             field<&R::source_sha>(), field<&R::level>().defaulted(), field<&R::branch>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::workflow {
namespace {

constexpr std::string_view kCompleteNextAction =
    "record_evidence_then_complete_with_current_revision_and_owned_session";
constexpr std::string_view kProgressThenCompleteNextAction =
    "kiv_work_progress_first_then_record_evidence_then_complete_with_current_revision_and_owned_session";

using core::Json;

constexpr std::string_view kReportHint =
    "Provide version, work_item, source_sha, command, scope, verified_at and checks with name, passed, "
    "details and criteria; see the completion report template in docs/INPUTS.md (`kiv work "
    "prepare-completion --report`).";

core::Status preflight(const VerificationReportRequest& request) {
  const bool bounded_key =
      !core::text::is_blank(request.evidence_key) && request.evidence_key.size() <= kEvidenceKeyMaxBytes;
  if (!bounded_key || !core::completion::is_full_source_sha(request.source_sha) ||
      !core::completion::is_acceptable_minimum(request.level))
    return core::fail(core::Error::invalid_input(std::string(kPreflightRule)));
  return {};
}

// The number after `word ` in the codec's " at line L column C" ending.
std::optional<uint64_t> place_number(std::string_view message, std::string_view word) {
  const size_t at = message.rfind(word);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = message.data() + at + word.size();
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(first, message.data() + message.size(), n);
  if (ec != std::errc() || end == first) return std::nullopt;
  return n;
}

core::Error schema_error(const std::string& locator, const core::Error& parse) {
  core::SourceDiagnostic diagnostic;
  diagnostic.message = "invalid completion report schema";
  // The member that failed, as the other input readers name it: a column alone does not say which.
  const auto* mismatch = parse.details<core::SchemaMismatchDetails>();
  if (mismatch != nullptr && mismatch->member.starts_with('/'))
    diagnostic.message += fmt::format(" at member {}: expected {}{}", mismatch->member, mismatch->expected,
                                      mismatch->found ? ", found " + *mismatch->found : std::string());
  diagnostic.location.locator = locator;
  diagnostic.location.line = place_number(parse.text, " at line ");
  diagnostic.location.column = place_number(parse.text, " column ");
  diagnostic.rule = std::string(completion::kCompletionReportSchema);
  diagnostic.repair = std::string(kReportHint);
  return core::Error::invalid_source(std::move(diagnostic));
}

bool covers_every_criterion(const core::completion::CompletionReport& report,
                            const std::vector<std::string>& acceptance) {
  return !report.scope.empty() && std::ranges::all_of(acceptance, [&report](const std::string& criterion) {
    return core::completion::find_acceptance_reference(report, criterion);
  });
}

// Only work in progress completes: work that progress can start is moved there first.
std::string_view completion_next_action(core::WorkStatus status) {
  if (core::work_action::resulting_status(core::WorkAction::Complete, status) ||
      !core::work_action::resulting_status(core::WorkAction::Progress, status))
    return kCompleteNextAction;
  return kProgressThenCompleteNextAction;
}

}  // namespace

core::Result<Json> check_verification_report(store::opening::StoreHandle& store,
                                             const std::filesystem::path& project_root,
                                             const VerificationReportRequest& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(preflight(request));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem item,
                 store::projection::find_projected_work_item(store.connection, project.id, request.work));
  const std::vector<std::string>& acceptance = item.record.acceptance;
  KIV_TRY(core::completion::validate_acceptance_criteria(acceptance));
  std::optional<std::string> branch_id = project.current_branch_id;
  if (request.branch) {
    KIV_TRY_ASSIGN(branch_id, store::branch::resolve_branch(store, project.id, *request.branch));
  }

  // Runtime state under .kiv is refused before it is opened: a credential or
  // database file there is never a report.
  KIV_TRY_ASSIGN(const std::filesystem::path report_path,
                 completion::canonical_report_path(project_root, request.report));
  KIV_TRY(completion::check_report_location(project_root, report_path));
  KIV_TRY_ASSIGN(const std::string bytes,
                 artifact::verify_registered_file(store, project.id, request.report, std::nullopt,
                                                  std::nullopt, completion::kCompletionReportReadLimit));
  auto parsed = core::codec::read_text<core::completion::CompletionReport>(bytes);
  if (!parsed) return core::fail(schema_error(request.report, parsed.error()));
  const core::completion::CompletionReport& report = *parsed;

  const std::string report_sha256 = core::hash::sha256_hex(bytes);
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  const core::Evidence evidence{.id = core::ulid::generate(now),
                                .project_id = project.id,
                                .work_item_id = item.record.meta.id,
                                .external_key = request.evidence_key,
                                .evidence_type = "verification_report",
                                .level = request.level,
                                .summary = fmt::format("Completion report for {}", request.work),
                                .locator = request.report,
                                .sha256 = report_sha256,
                                .source_sha = request.source_sha,
                                .command = report.command,
                                .scope = report.scope,
                                .branch_id = branch_id,
                                .verified_at = report.verified_at};
  KIV_TRY(completion::check_completion_report(report, evidence, request.work, acceptance));
  if (!covers_every_criterion(report, acceptance))
    return core::fail(core::Error::evidence_missing(
        "report must cover every current acceptance criterion and declare a nonempty scope"));

  core::completion::CompletionInput input{
      .version = 1, .source_sha = request.source_sha, .minimum_level = request.level};
  for (const std::string& criterion : acceptance)
    input.acceptance.push_back({.criterion = criterion, .evidence = {request.evidence_key}});
  KIV_TRY(core::completion::validate_completion_evidence(input, acceptance));

  const Json branch = request.branch ? Json(*request.branch) : Json(nullptr);
  return Json{{"version", 1},
              {"stage", "report_validated"},
              {"report_sha256", report_sha256},
              {"evidence",
               {{"external_key", request.evidence_key},
                {"work", request.work},
                {"evidence_type", evidence.evidence_type},
                {"level", core::codec::to_json(request.level)},
                {"summary", evidence.summary},
                {"locator", request.report},
                {"sha256", report_sha256},
                {"source_sha", request.source_sha},
                {"command", report.command},
                {"scope", report.scope},
                {"verified_at", report.verified_at},
                {"branch", branch}}},
              {"completion", core::codec::to_json(input)},
              {"verification_executed", false},
              {"completion_claimed", false},
              {"level_basis", "caller_assertion"},
              {"next_action", std::string(completion_next_action(item.record.status))}};
}

}  // namespace kiv::runtime::workflow
