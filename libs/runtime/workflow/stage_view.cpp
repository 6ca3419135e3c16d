#include "runtime/workflow/stage_view.hpp"

#include <algorithm>
#include <utility>

#include "context/compile/compile_context.hpp"
#include "context/request/context_request.hpp"
#include "core/codec/record_layout.hpp"
#include "core/ledger.hpp"
#include "core/secrets/rejection.hpp"
#include "core/session/mcp_records.hpp"
#include "runtime/management/assessment.hpp"
#include "source/project/project_lookup.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::core::codec {
using runtime::workflow::StageRequest;
KIV_RECORD_LAYOUT(StageRequest,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::branch>(),
                             field<&R::goals>(), field<&R::source_sha>(), field<&R::budget>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::workflow {

StageRequest stage_request_of(const PrepareArgs& args) {
  return StageRequest{.work = args.work,
                      .session = args.session,
                      .branch = args.branch,
                      .goals = args.goal,
                      .source_sha = args.source_sha,
                      .budget = args.budget};
}

namespace {

using core::Json;

constexpr std::string_view kWaitingUser = "waiting_user";
constexpr std::string_view kAvailable = "available";

context::request::ContextRequest context_request(const StageRequest& request) {
  context::request::ContextRequest r = context::request::default_context_request();
  r.work_item_key = request.work;
  r.session_id = request.session;
  // Without a session the context belongs to no session, not to whichever is current.
  r.detached = !request.session;
  r.goal_keys = request.goals;
  r.source_sha = request.source_sha;
  if (request.budget) r.token_budget = *request.budget;
  return r;
}

Json work_value(const core::WorkItem& item) {
  return Json{{"id", item.meta.id},
              {"external_key", item.meta.external_key},
              {"status", core::codec::to_json(item.status)},
              {"revision", item.meta.revision},
              {"source_ref", core::codec::to_json(item.meta.source_ref)},
              {"next_action", item.next_action}};
}

template <class T>
Json list_value(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& record : records) out.push_back(core::codec::to_json(record));
  return out;
}

std::string_view stage_code(bool waiting, bool context_complete, bool ready) {
  if (waiting) return kResolveWait;
  if (!context_complete) return kResolveContextGaps;
  return ready ? kConsumeContext : kInspectReadiness;
}

}  // namespace

core::Result<Json> build_stage_view(store::opening::StoreHandle& store,
                                    const std::filesystem::path& project_root, const StageRequest& request,
                                    const core::Clock& clock) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));

  const context::request::ContextRequest compile_request = context_request(request);
  KIV_TRY_ASSIGN(context::compile::CompiledContext compiled,
                 request.branch ? context::compile::compile_branch_context(store, project_root,
                                                                           *request.branch, compile_request)
                                : context::compile::compile_context(store, project_root, compile_request));
  const std::optional<std::string>& branch_id = compiled.completeness.branch_id;

  KIV_TRY_ASSIGN(int64_t now, clock());
  KIV_TRY_ASSIGN(store::work::WorkReadiness readiness,
                 store::work::evaluate_work_readiness(store, project.id, request.work, branch_id, now));

  std::vector<core::session::McpWait> waits;
  if (request.session) {
    KIV_TRY_ASSIGN(waits, store::resume::lineage_pending_waits(store, project.id, *request.session));
  }
  const bool waiting = std::ranges::any_of(
      waits, [](const core::session::McpWait& wait) { return wait.status == kWaitingUser; });

  // None is the main line, which the assessment reads as records without a branch.
  KIV_TRY_ASSIGN(Json management, management::compute_assessment(store, project.id, request.work, branch_id,
                                                                 std::nullopt, std::nullopt));
  KIV_TRY_ASSIGN(Json context, context::compile::serialize_compiled_context(compiled));

  const std::string_view next_action = stage_code(waiting, compiled.completeness.complete, readiness.ready);
  return Json{
      {"version", 1},
      {"stage", kPreparedStage},
      {"work", work_value(readiness.item.record)},
      {"ready", readiness.ready},
      {"diagnostics", list_value(readiness.blockers)},
      {"active_claims", list_value(readiness.active_claims)},
      {"context", std::move(context)},
      {"context_consumed", false},
      {"completion_claimed", false},
      {"management", std::move(management)},
      {"continuity", Json{{"state", waiting ? kWaitingUser : kAvailable}, {"waits", list_value(waits)}}},
      {"next_action", next_action}};
}

}  // namespace kiv::runtime::workflow
