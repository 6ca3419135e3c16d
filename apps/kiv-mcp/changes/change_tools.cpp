#include "kiv-mcp/changes/change_tools.hpp"

#include <array>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::changes {
namespace {

using core::Json;
using runtime::host_save::HostChange;
using runtime::host_save::HostSaveRequest;
using runtime::operations::HandlerOf;

constexpr size_t kMaxRequestIdBytes = 256;
constexpr size_t kMaxReasonBytes = 4096;
constexpr std::array<std::string_view, 4> kKinds = {"create", "batch", "edit", "work_edit"};

bool is_change_kind(std::string_view kind) {
  for (std::string_view known : kKinds)
    if (kind == known) return true;
  return false;
}

core::Error identity_refusal() {
  return core::Error::invalid_input(std::string(kIdentityRefusal));
}

ChangeOutcome outcome_of(Json view, core::Status completion = {}) {
  return ChangeOutcome{std::move(view), std::move(completion)};
}

// Only work item fields and draft activation: an agent never confirms a
// completion or edits a document or another entity through this road.
core::Status narrow_edit(const HostChange& change) {
  if (const auto* fields = std::get_if<HostChange::Fields>(&change.value))
    if (fields->kind == core::EntityKind::WorkItem) return {};
  if (std::holds_alternative<HostChange::ActivateDraft>(change.value)) return {};
  return core::fail(core::Error::mutation_unsupported(std::string(kEditRefusal)));
}

// The preview hands back a change in the tool's own form, which the agent
// sends unchanged to the apply; every answer says where to look next.
void rewrite_work_edit(Json& view, const WorkEditChange& change) {
  if (!view.is_object()) return;
  auto guidance = view.find("guidance");
  if (guidance == view.end() || !guidance->is_object()) view["guidance"] = Json::object();
  const auto status = view.find("status");
  if (status != view.end() && status->is_string() && status->get_ref<const std::string&>() == "preview") {
    Json fingerprint = nullptr;
    const auto planned = view.find("change");
    if (planned != view.end() && planned->is_object()) {
      const auto found = planned->find("source_fingerprint");
      if (found != planned->end()) fingerprint = *found;
    }
    view["change"] = Json{{"fields", change.fields},
                          {"kind", "work_edit"},
                          {"source_fingerprint", std::move(fingerprint)},
                          {"work", change.work}};
    view["guidance"]["next_action"] = std::string(kWorkEditNext);
  }
  view["guidance"]["recheck"] = std::string(kWorkEditRecheck);
}

// The review as the creation and batch writers take it: both values, or none.
std::pair<std::optional<std::string>, std::optional<uint64_t>> expected_values(
    const std::optional<ReviewedPreview>& review) {
  if (!review) return {};
  return {review->expected_preview, review->expected_revision};
}

core::Result<ChangeOutcome> run_create(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       const CreateChange& change, std::string key,
                                       const std::optional<ReviewedPreview>& review) {
  const runtime::work_create::CreateWorkInput input{.version = 1,
                                                    .request_key = std::move(key),
                                                    .title = change.title,
                                                    .source_id = change.source_id,
                                                    .fields = change.fields};
  const auto [fingerprint, revision] = expected_values(review);
  KIV_TRY_ASSIGN(
      runtime::work_create::CreationOutcome created,
      runtime::work_create::create_work(store, root, input, review.has_value(), fingerprint, revision));
  return outcome_of(std::move(created.view), std::move(created.completion));
}

core::Result<ChangeOutcome> run_batch(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      const BatchEditChange& change, std::string key, std::string_view reason,
                                      std::string_view client, const std::optional<ReviewedPreview>& review) {
  const runtime::batch::BatchRequest request{.version = 1,
                                             .request_key = std::move(key),
                                             .actor = host_actor(client),
                                             .reason = std::string(reason),
                                             .change = change.change};
  const auto [fingerprint, revision] = expected_values(review);
  KIV_TRY_ASSIGN(runtime::batch::BatchResponse answered,
                 runtime::batch::preview_or_apply_batch(store, root, request, review.has_value(), fingerprint,
                                                        revision));
  return outcome_of(std::move(answered.view), std::move(answered.completion));
}

core::Result<ChangeOutcome> run_edit(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const HostEditChange& change, std::string key, std::string_view reason,
                                     std::string_view client, const std::optional<ReviewedPreview>& review) {
  KIV_TRY(narrow_edit(change.change));
  const HostSaveRequest request{.version = 1,
                                .request_key = std::move(key),
                                .actor = host_actor(client),
                                .reason = std::string(reason),
                                .change = change.change};
  if (!review) {
    KIV_TRY_ASSIGN(const runtime::host_save::Plan planned,
                   runtime::host_save::plan_host_save(store, root, request));
    return outcome_of(runtime::host_save::host_save_preview_view(planned));
  }
  KIV_TRY_ASSIGN(runtime::host_save::HostSaveOutcome saved,
                 runtime::host_save::submit_host_save(store, root, request, review->expected_revision,
                                                      review->expected_preview));
  return outcome_of(std::move(saved.view), std::move(saved.completion));
}

core::Result<ChangeOutcome> run_work_edit(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, const WorkEditChange& change,
                                          std::string key, std::string_view reason, std::string_view client,
                                          const std::optional<ReviewedPreview>& review) {
  HostSaveRequest request{
      .version = 1,
      .request_key = std::move(key),
      .actor = host_actor(client),
      .reason = std::string(reason),
      .change = {HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                    .target = change.work,
                                    .source_fingerprint = change.source_fingerprint.value_or(""),
                                    .fields = change.fields}}};
  std::optional<runtime::work_edit::WorkEditReview> reviewed;
  if (review)
    reviewed = runtime::work_edit::WorkEditReview{review->expected_revision, review->expected_preview};
  KIV_TRY_ASSIGN(runtime::host_save::HostSaveOutcome edited,
                 runtime::work_edit::edit_work_fields(store, root, std::move(request), reviewed));
  rewrite_work_edit(edited.view, change);
  return outcome_of(std::move(edited.view), std::move(edited.completion));
}

void name_change(Json& view, std::string_view request_id, std::string_view kind) {
  view["request_id"] = std::string(request_id);
  view["change_kind"] = std::string(kind);
}

// The hints every answer carries, the embedded failure as `ok` false and its
// report, and the screen of the whole object, which returns none of it on a finding.
core::Result<hub::ToolResult> envelope(ChangeOutcome outcome) {
  Json& view = outcome.view;
  view["journal"] = "source_change";
  view["outcome_query"] = runtime::operations::tool_name(tools::Operation::ChangeStatus);
  view["recovery_tool"] = runtime::operations::tool_name(tools::Operation::ChangeRecover);
  const bool failed = !outcome.completion.has_value();
  if (failed) {
    view["ok"] = false;
    view["error"] = core::codec::to_json(core::render_report(outcome.completion.error()));
  }
  KIV_TRY(core::secrets::reject_secret_value(view));
  return hub::ToolResult::of_object(std::move(view), failed);
}

core::Result<store::opening::StoreHandle> open_store(const std::filesystem::path& root, bool write) {
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  return write ? store::opening::open_for_write(database) : store::opening::open_for_read(database);
}

core::Result<hub::ToolResult> preview_tool(const std::filesystem::path& root, const Json& arguments,
                                           std::string_view client) {
  KIV_TRY_ASSIGN(const Preview asked, args::read_tool_arguments<Preview>(arguments));
  KIV_TRY_ASSIGN(project::ReadContext context, project::open_store_for_read(root));
  KIV_TRY_ASSIGN(ChangeOutcome outcome,
                 preview_or_apply_change(context.snapshot, root, asked.change, asked.request_id, asked.reason,
                                         client, std::nullopt));
  KIV_TRY(project::verify_read_snapshot(context, root));
  outcome.view["read_only"] = true;
  outcome.view["runtime_write_performed"] = false;
  outcome.view["source_write_performed"] = false;
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> apply_tool(const std::filesystem::path& root, const Json& arguments,
                                         std::string_view client) {
  KIV_TRY_ASSIGN(const Apply asked, args::read_tool_arguments<Apply>(arguments));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, true));
  KIV_TRY_ASSIGN(ChangeOutcome outcome,
                 preview_or_apply_change(store, root, asked.change, asked.request_id, asked.reason, client,
                                         ReviewedPreview{asked.expected_revision, asked.expected_preview}));
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> status_tool(const std::filesystem::path& root, const Json& arguments,
                                          std::string_view client,
                                          HandlerOf<tools::Operation::ChangeStatus> handler) {
  KIV_TRY_ASSIGN(const Status asked, args::read_tool_arguments<Status>(arguments));
  KIV_TRY_ASSIGN(const std::string key, change_request_key(client, asked.kind, asked.request_id));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, false));
  KIV_TRY_ASSIGN(ChangeOutcome outcome, handler(store, root, asked.kind, key));
  name_change(outcome.view, asked.request_id, asked.kind);
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> recover_tool(const std::filesystem::path& root, const Json& arguments,
                                           std::string_view client,
                                           HandlerOf<tools::Operation::ChangeRecover> handler) {
  KIV_TRY_ASSIGN(const Recover asked, args::read_tool_arguments<Recover>(arguments));
  KIV_TRY_ASSIGN(const std::string key, change_request_key(client, asked.kind, asked.request_id));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, true));
  KIV_TRY_ASSIGN(ChangeOutcome outcome, handler(store, root, asked.kind, key, asked.expected_revision));
  name_change(outcome.view, asked.request_id, asked.kind);
  return envelope(std::move(outcome));
}

// Each tool's arguments read into its record, then its road.
using ChangeAnswer = core::Result<hub::ToolResult> (*)(const std::filesystem::path& root,
                                                       const Json& arguments, std::string_view client);
using ChangeRow = hub::ToolRow<ChangeAnswer>;

constexpr ChangeRow kChangeRows[] = {
    hub::own_row<ChangeAnswer, tools::Operation::ChangePreview, preview_tool>(),
    hub::own_row<ChangeAnswer, tools::Operation::ChangeApply, apply_tool>(),
    hub::shared_row<ChangeAnswer, tools::Operation::ChangeStatus, status_tool>(),
    hub::shared_row<ChangeAnswer, tools::Operation::ChangeRecover, recover_tool>(),
};

}  // namespace

core::Result<std::string> change_request_key(std::string_view client, std::string_view kind,
                                             std::string_view request_id) {
  if (!is_change_kind(kind) || !core::text::is_bounded_without_control(request_id, kMaxRequestIdBytes))
    return core::fail(identity_refusal());
  const Json parts = Json::array({std::string(client), std::string(kind), std::string(request_id)});
  const std::string fingerprint = core::hash::sha256_fingerprint(core::json::compact(parts));
  return "mcp-source-" + fingerprint.substr(fingerprint.find(':') + 1);
}

core::HostActor host_actor(std::string_view client) {
  return core::HostActor{
      .host = "kiv-mcp", .subject = std::string(client), .origin = core::HostEditOrigin::DelegatedAgent};
}

std::string_view change_kind(const Change& change) {
  static constexpr std::array<std::string_view, 4> kByVariant = {"work_edit", "create", "batch", "edit"};
  return kByVariant[change.value.index()];
}

core::Result<ChangeOutcome> preview_or_apply_change(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root, const Change& change,
                                                    std::string_view request_id, std::string_view reason,
                                                    std::string_view client,
                                                    const std::optional<ReviewedPreview>& review) {
  const std::string_view kind = change_kind(change);
  KIV_TRY_ASSIGN(std::string key, change_request_key(client, kind, request_id));
  if (!core::text::is_bounded(reason, kMaxReasonBytes))
    return core::fail(core::Error::invalid_input(std::string(kReasonRefusal)));
  core::Result<ChangeOutcome> ran = std::visit(
      [&](const auto& variant) -> core::Result<ChangeOutcome> {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, CreateChange>)
          return run_create(store, root, variant, std::move(key), review);
        else if constexpr (std::is_same_v<V, BatchEditChange>)
          return run_batch(store, root, variant, std::move(key), reason, client, review);
        else if constexpr (std::is_same_v<V, HostEditChange>)
          return run_edit(store, root, variant, std::move(key), reason, client, review);
        else
          return run_work_edit(store, root, variant, std::move(key), reason, client, review);
      },
      change.value);
  if (!ran) return ran;
  name_change(ran->view, request_id, kind);
  return ran;
}

core::Result<hub::ToolResult> run_change_tool(const std::filesystem::path& root,
                                              const tools::CalledTool& tool, Json arguments,
                                              std::string_view client) {
  const ChangeRow* row = hub::find_row<ChangeAnswer>(kChangeRows, tool.operation());
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  return row->answer(root, arguments, client);
}

runtime::operations::HandlerId change_tool_handler(runtime::operations::Operation operation) {
  const ChangeRow* row = hub::find_row<ChangeAnswer>(kChangeRows, operation);
  return row == nullptr ? nullptr : row->handler;
}

}  // namespace kiv::mcp::changes
