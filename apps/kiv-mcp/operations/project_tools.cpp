#include "kiv-mcp/operations/project_tools.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/error_report.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/project_read_args.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/operations/context_tool.hpp"
#include "kiv-mcp/operations/record_tools.hpp"
#include "kiv-mcp/operations/transition_tool.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/guidance/action_guidance.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_summary.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/stage_view.hpp"
#include "runtime/workflow/verification_report.hpp"
#include "store/branch/branches.hpp"
#include "store/content_review/reviewed_entities.hpp"
#include "store/opening/store_open.hpp"
#include "store/search/search_query.hpp"

namespace kiv::mcp::operations {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::ToolResult;
using project::ReadContext;
using tools::Operation;

constexpr std::string_view kViewRule =
    "view must be action, full or summary; scopes require action or summary";

core::Result<std::optional<std::string>> select_branch(ReadContext& read,
                                                       const std::optional<std::string>& selector) {
  if (!selector) return read.project.current_branch_id;
  return store::branch::resolve_branch(read.snapshot, read.project.id, *selector);
}

// A status that cannot be opened is still an answer: the organization of an
// unreadable or uninitialised project, marked as an error.
core::Result<ToolResult> unopenable_status(const fs::path& root, const core::Error& error) {
  Json value = runtime::status::unopenable_status(root, error).value;
  value["read_only"] = true;
  value["source_refresh_performed"] = false;
  KIV_TRY(core::secrets::reject_secret_value(value));
  return ToolResult::of_object(std::move(value), true);
}

core::Result<Json> project_status(ReadContext& read, const runtime::status::StatusInput& a) {
  const std::string& view = a.view;
  const bool scoped = !a.work.empty() || a.goal || a.milestone;
  if ((view != "action" && view != "summary" && view != "full") || (view == "full" && scoped))
    return core::fail(core::Error::invalid_input(std::string(kViewRule)));
  KIV_TRY_ASSIGN(std::optional<std::string> branch, select_branch(read, a.branch));
  KIV_TRY_ASSIGN(
      const runtime::status::StatusReads reads,
      runtime::status::read_status(read.snapshot, read.project, std::move(branch), a.source_sha, true));
  if (view == "full") return runtime::status::full_status_view(read.project, reads).value;
  const runtime::status::SummarySelection selection{a.work, a.goal, a.milestone};
  const runtime::status::StatusInputs inputs{read.snapshot, read.project,    selection,
                                             reads.items,   reads.readiness, reads.organization};
  if (view == "action") return runtime::status::build_action_report(inputs, std::nullopt);
  return runtime::status::build_status_summary(inputs);
}

core::Result<Json> work_ready(ReadContext& read, const runtime::status::ReadyInput& a) {
  KIV_TRY(runtime::status::check_ready_limit(a));
  KIV_TRY_ASSIGN(std::optional<std::string> branch, select_branch(read, a.branch));
  KIV_TRY_ASSIGN(
      const runtime::status::StatusReads reads,
      runtime::status::read_status(read.snapshot, read.project, std::move(branch), std::nullopt, true));
  return runtime::status::ready_queue_json(reads, a.limit);
}

core::Result<Json> search(ReadContext& read, const args::SearchArgs& a) {
  store::search::SearchQuery query{a.text, a.kind, a.status, a.work, a.limit};
  if (query.kind == "work") query.kind = "work_item";
  KIV_TRY_ASSIGN(store::search::SearchResult found,
                 store::search::search_entry(read.snapshot, read.project.id, query));
  Json hits = Json::array();
  for (const store::search::SearchHit& hit : found.hits) hits.push_back(core::codec::to_json(hit));
  return Json{{"hits", std::move(hits)},
              {"index_policy_version", found.index_policy_version},
              {"query", core::codec::to_json(query)},
              {"truncated", found.truncated}};
}

core::Result<Json> work_graph(ReadContext& read, const fs::path& root, const args::WorkGraphRequest& a) {
  return runtime::work_graph::evaluate_work_graph(read.snapshot, root, {a.roots, a.branch, a.limit});
}

// The tool's answer on the opened read; Unsupported for a name not built here.
core::Result<Json> answer_read(ReadContext& read, const fs::path& root, std::string_view tool,
                               std::optional<Operation> operation, const Json& arguments) {
  if (operation == Operation::Status) {
    KIV_TRY_ASSIGN(const args::StatusArgs a, args::read_tool_arguments<args::StatusArgs>(arguments));
    return project_status(read, args::status_input_of(a));
  }
  if (operation == Operation::Ready) {
    KIV_TRY_ASSIGN(const args::ReadyArgs a, args::read_tool_arguments<args::ReadyArgs>(arguments));
    return work_ready(read, args::ready_input_of(a));
  }
  if (operation == Operation::Search) {
    KIV_TRY_ASSIGN(const args::SearchArgs a, args::read_tool_arguments<args::SearchArgs>(arguments));
    return search(read, a);
  }
  if (operation == Operation::WorkShow) {
    KIV_TRY_ASSIGN(const args::WorkArgs a, args::read_tool_arguments<args::WorkArgs>(arguments));
    KIV_TRY(hub::check_source_sha(a.source_sha));
    KIV_TRY_ASSIGN(const std::optional<std::string> branch, select_branch(read, a.branch));
    KIV_TRY_ASSIGN(
        runtime::work_rows::WorkDetail detail,
        runtime::work_rows::work_detail(read.snapshot, read.project.id, a.work, branch, a.source_sha));
    return std::move(detail.value);
  }
  if (operation == Operation::ContextCompile) {
    KIV_TRY_ASSIGN(const args::ContextArgs a, args::read_tool_arguments<args::ContextArgs>(arguments));
    return compile_context_tool(read.snapshot, read.project.id, root, a);
  }
  if (operation == Operation::WorkPrepare) {
    Json asked = arguments;
    const std::optional<Json> view = hub::take_member(asked, "response_view");
    KIV_TRY_ASSIGN(const args::PrepareWorkRequest tool_args,
                   args::read_tool_arguments<args::PrepareWorkRequest>(asked));
    const runtime::workflow::PrepareArgs a = args::prepare_args_of(
        tool_args, view && view->is_string() ? std::optional(view->get<std::string>()) : std::nullopt);
    const runtime::workflow::StageRequest request = runtime::workflow::stage_request_of(a);
    KIV_TRY_ASSIGN(Json stage, runtime::workflow::build_stage_view(read.snapshot, root, request));
    if (a.response_view != "action") return stage;
    return runtime::guidance::build_action_guidance(read.snapshot, root, std::move(stage), a.session);
  }
  if (operation == Operation::WorkPrepareCompletion) {
    KIV_TRY_ASSIGN(const args::PrepareCompletionRequest a,
                   args::read_tool_arguments<args::PrepareCompletionRequest>(arguments));
    const runtime::workflow::VerificationReportRequest request{.work = a.work,
                                                               .report = a.report,
                                                               .evidence_key = a.evidence_key,
                                                               .source_sha = a.source_sha,
                                                               .level = a.level,
                                                               .branch = a.branch};
    return runtime::workflow::check_verification_report(read.snapshot, root, request);
  }
  if (operation == Operation::WorkAssess) {
    KIV_TRY_ASSIGN(const args::AssessManagementRequest a,
                   args::read_tool_arguments<args::AssessManagementRequest>(arguments));
    return runtime::management::assess_work(read.snapshot, root, a.work, a.branch);
  }
  if (operation == Operation::WorkGraph) {
    KIV_TRY_ASSIGN(const args::WorkGraphRequest a,
                   args::read_tool_arguments<args::WorkGraphRequest>(arguments));
    return work_graph(read, root, a);
  }
  return core::fail(core::Error::unsupported_op(std::string(tool)));
}

// A status refuses a malformed source hash before it opens anything, so that
// the refusal does not depend on the project's state.
core::Status check_before_open(std::optional<Operation> operation, const Json& arguments) {
  if (operation != Operation::Status) return {};
  KIV_TRY_ASSIGN(const args::StatusArgs a, args::read_tool_arguments<args::StatusArgs>(arguments));
  return hub::check_source_sha(a.source_sha);
}

// A context whose completeness says false has required gaps; anything else counts as none.
bool has_required_gaps(const Json& value) {
  if (!value.is_object()) return false;
  auto completeness = value.find("completeness");
  if (completeness == value.end() || !completeness->is_object()) return false;
  auto complete = completeness->find("complete");
  return complete != completeness->end() && *complete == false;
}

core::Result<ToolResult> run_read(const fs::path& root, std::string_view tool,
                                  std::optional<Operation> operation, const Json& arguments) {
  // A name no read knows is refused once the store is open (by answer_read).
  KIV_TRY(check_before_open(operation, arguments));
  auto permit = project::read_copy_gate().enter();
  core::Result<ReadContext> opened = project::open_store_for_read(root);
  if (!opened) {
    if (operation == Operation::Status) return unopenable_status(root, opened.error());
    return core::fail(std::move(opened).error());
  }
  ReadContext& read = *opened;
  KIV_TRY_ASSIGN(Json value, answer_read(read, root, tool, operation, arguments));
  KIV_TRY(project::verify_read_snapshot(read, root));
  const bool compile = operation == Operation::ContextCompile;
  const bool prepare = operation == Operation::WorkPrepare;
  const bool gaps =
      compile   ? has_required_gaps(value)
      : prepare ? value.is_object() && value.contains("context") && has_required_gaps(value["context"])
                : false;
  Json freshness = project::source_freshness_json(read);
  if (compile) {
    freshness.erase("source_warnings");
    freshness.erase("source_issues");
  }
  value.update(freshness);
  // The rendered packet was checked against the reviewed entities when it was compiled.
  Json reviewed = value;
  if (compile) {
    auto work_context = reviewed.find("work_context");
    if (work_context != reviewed.end() && work_context->is_object()) work_context->erase("rendered_context");
  }
  if (prepare) reviewed.erase("context");
  KIV_TRY(store::content_review::verify_reviewed_output(read.snapshot.connection, reviewed));
  KIV_TRY(core::secrets::reject_credentials_in_value(value));
  if (!gaps) return ToolResult::of_object(std::move(value));
  value["ok"] = false;
  value["error"] = core::codec::to_json(core::render_report(
      core::Error::context_incomplete("L1 has required gaps; inspect completeness before execution")));
  return ToolResult::of_object(std::move(value), true);
}

// The store is opened before the arguments are read, so a missing store is
// reported before a malformed argument.
core::Result<ToolResult> work_manage(const fs::path& root, const Json& arguments,
                                     const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  store.join_operation(identified);
  KIV_TRY_ASSIGN(const args::ManageWorkRequest a,
                 args::read_tool_arguments<args::ManageWorkRequest>(arguments));
  KIV_TRY_ASSIGN(Json value, runtime::management::record_observations(store, root, a));
  return ToolResult::of_object(std::move(value));
}

}  // namespace

core::Result<ToolResult> run_project_tool(const fs::path& root, std::string_view tool, Json arguments,
                                          const store::opening::McpOperationContext* identified) {
  KIV_TRY(hub::check_argument_size(arguments));
  const std::optional<Operation> operation = tools::operation_of(tool);
  if (operation == Operation::EventAppend) {
    KIV_TRY_ASSIGN(args::EventArgs a, args::read_tool_arguments<args::EventArgs>(arguments));
    return event_append(root, std::move(a), identified);
  }
  if (operation == Operation::EvidenceAdd) {
    KIV_TRY_ASSIGN(args::EvidenceArgs a, args::read_tool_arguments<args::EvidenceArgs>(arguments));
    return evidence_record(root, std::move(a), identified);
  }
  if (operation == Operation::WorkManage) return work_manage(root, arguments, identified);
  if (operation == Operation::WorkTransition) {
    KIV_TRY_ASSIGN(args::TransitionArgs a, args::read_tool_arguments<args::TransitionArgs>(arguments));
    return work_transition(root, std::move(a), identified);
  }
  return run_read(root, tool, operation, arguments);
}

}  // namespace kiv::mcp::operations
