// Store calls of the server alone: a session waits for its user only over a conversation the server holds.
#include "kiv-mcp/waiting/waiting_tools.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/session/session_waits.hpp"
#include "source/manifest/manifest.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/mcp/waits.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::waiting {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::ToolResult;

// Every result is screened for credentials before it leaves, also a failure
// report: what the call committed stays committed either way.
core::Result<ToolResult> finish(Json result, bool is_error = false) {
  // The screen has to run before the move below, which empties `result`. A rejection returns from
  // here, so the caller gets that error in place of the whole answer, not a trimmed one.
  KIV_TRY(core::secrets::reject_secret_value(result));
  return ToolResult::of_object(std::move(result), is_error);
}

// Records a wait and its checkpoint through one handler call. The arguments and the question are
// checked first, so a malformed call ends before the store is opened for writing. `identified`
// goes into the opening and may be null.
core::Result<ToolResult> session_wait(const fs::path& root, const Json& arguments, const std::string& client,
                                      const store::opening::McpOperationContext* identified,
                                      runtime::operations::HandlerOf<tools::Operation::SessionWait> handler) {
  KIV_TRY_ASSIGN(args::Wait a, args::read_tool_arguments<args::Wait>(arguments));
  KIV_TRY(store::mcp::check_wait_question(a.question));
  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified));
  // The strings of `a` are moved into the request, so nothing after this call may read them; the
  // answer is built from `created` alone. `client` is a const reference and is copied.
  // `changed_entities` stays empty because this tool passes none on.
  KIV_TRY_ASSIGN(const runtime::session::CreatedWait created,
                 handler(write.store, write.project.id,
                         {.client = client,
                          .session_id = std::move(a.session),
                          .expected_revision = a.expected_revision,
                          .question = std::move(a.question),
                          .checkpoint = {.context_hash = std::move(a.context_hash),
                                         .digest = std::move(a.digest),
                                         .next_action = std::move(a.next_action),
                                         .open_loops = std::move(a.open_loops),
                                         .changed_entities = {}}}));
  const store::mcp::WaitWrite& waited = created.waited;
  // The revision reported is the one on the event this write produced. `write.project` was read
  // before the handler ran and may hold an older number.
  return finish(Json{{"ok", true},
                     {"project_revision", waited.event.project_revision},
                     {"wait", core::codec::to_json(waited.wait)},
                     {"checkpoint", core::codec::to_json(created.checkpoint)},
                     {"event_id", waited.event.id},
                     {"host_action", std::string(kWaitHostAction)}});
}

// Answers a wait or cancels it through the same handler, with `cancel` choosing between the two.
// Unlike session_wait, the opening is not given the expected revision here; it reaches the handler
// as part of the request.
core::Result<ToolResult> session_reply(
    const fs::path& root, const Json& arguments, const std::string& client,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<tools::Operation::SessionReply> handler) {
  KIV_TRY_ASSIGN(args::Reply a, args::read_tool_arguments<args::Reply>(arguments));
  KIV_TRY_ASSIGN(project::WriteContext write, project::open_store_as_recorded(root, identified));
  store::opening::StoreHandle& store = write.store;
  const store::sources::ProjectRecord& project = write.project;
  KIV_TRY_ASSIGN(const store::mcp::WaitWrite replied, handler(store, project.id,
                                                              {.client = client,
                                                               .wait_id = std::move(a.wait),
                                                               .expected_revision = a.expected_revision,
                                                               .text = std::move(a.reply),
                                                               .cancel = a.cancel}));
  return finish(Json{{"ok", true},
                     {"project_revision", replied.event.project_revision},
                     {"wait", core::codec::to_json(replied.wait)},
                     {"event_id", replied.event.id},
                     {"host_action", std::string(kReplyHostAction)}});
}

// An incomplete refresh is no core error: its report is the answer, marked
// as an error result.
core::Result<ToolResult> source_reindex(
    const fs::path& root, const Json& arguments, const std::string&,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<tools::Operation::SourceReindex> handler) {
  // The record type comes from the operation's own declaration, so what is parsed here can be
  // handed to the handler unchanged.
  KIV_TRY_ASSIGN(
      const runtime::source_maintenance::SourceReindexArgs a,
      args::read_tool_arguments<runtime::operations::InputOf<tools::Operation::SourceReindex>>(arguments));
  KIV_TRY_ASSIGN(project::WriteContext write, project::open_store_as_recorded(root, identified));
  store::opening::StoreHandle& store = write.store;
  const store::sources::ProjectRecord& project = write.project;
  // The opening above received no expected revision, so it is compared here, before the manifest
  // is loaded or a source is refreshed. Only equality passes: with 7 expected and the project at
  // 8, the call ends in revision_conflict(7, 8), and an expected 9 fails as well.
  if (project.project_revision != a.expected_revision)
    return core::fail(core::Error::revision_conflict(a.expected_revision, project.project_revision));
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  // Two kinds of failure part here. An error from the handler returns at once as a core error,
  // while a summary whose `ok` is false carries on and becomes the report.
  KIV_TRY_ASSIGN(const core::records::ProjectionSummary summary, handler(store, root, manifest, a));
  Json report = core::codec::to_json(summary);
  // Both flags are fixed values set after the conversion, so they replace keys of the same name in
  // the summary. The first says that the refresh ran, not that it completed: it is true even when
  // `ok` is false.
  report["source_refresh_performed"] = true;
  report["source_write_performed"] = false;
  return finish(std::move(report), !summary.ok);
}

// The readers ahead of the writes: the record each answer reads, and the rules on it that need no store.
core::Status read_wait_arguments(const Json& arguments) {
  // The parsed record serves only these checks and is dropped; session_wait parses the arguments
  // again for itself.
  KIV_TRY_ASSIGN(const args::Wait a, args::read_tool_arguments<args::Wait>(arguments));
  KIV_TRY(store::mcp::check_wait_question(a.question));
  // The draft is filled from the same fields as the checkpoint in session_wait, so a field added
  // to one belongs in the other too. Otherwise this check would judge a different draft from the
  // one handed to the handler.
  return store::checkpoint::validate_checkpoint_draft({.context_hash = a.context_hash,
                                                       .digest = a.digest,
                                                       .next_action = a.next_action,
                                                       .open_loops = a.open_loops,
                                                       .changed_entities = {}});
}

// The text rule is applied without looking at `cancel`, so a cancellation has to satisfy it too.
core::Status read_reply_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const args::Reply a, args::read_tool_arguments<args::Reply>(arguments));
  return store::mcp::check_reply_text(a.reply);
}

using WaitingAnswer = core::Result<ToolResult> (*)(const fs::path& root, const Json& arguments,
                                                   const std::string& client,
                                                   const store::opening::McpOperationContext* identified);

// Each row ties an operation to the function that answers it and to its argument reader. The
// functions take a handler as fifth parameter, which WaitingAnswer lacks, so shared_row has to
// supply it. The reindex has no rule beyond reading as its input record.
constexpr hub::ToolRow<WaitingAnswer> kWaitingRows[] = {
    hub::shared_row<WaitingAnswer, tools::Operation::SessionWait, session_wait, read_wait_arguments>(),
    hub::shared_row<WaitingAnswer, tools::Operation::SessionReply, session_reply, read_reply_arguments>(),
    hub::shared_row<WaitingAnswer, tools::Operation::SourceReindex, source_reindex,
                    args::reads_as<runtime::operations::InputOf<tools::Operation::SourceReindex>>>(),
};
// Dropping the SessionReply row, listing it twice or adding a row for Operation::Search stops the
// build here. A new tool on the Waiting route therefore needs its row in the same change.
static_assert(tools::one_row_per_tool(kWaitingRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Waiting;
                                      }),
              "one row per waiting tool");

}  // namespace

core::Result<ToolResult> run_waiting_tool(const fs::path& root, const tools::CalledTool& tool, Json arguments,
                                          std::string_view client_id,
                                          const store::opening::McpOperationContext* identified) {
  const std::string client(client_id);
  const auto* row = hub::find_row<WaitingAnswer>(kWaitingRows, tool.operation());
  // An operation outside the table, such as Operation::Search, is refused by tool name before any
  // store is touched.
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  return row->answer(root, arguments, client, identified);
}

// Uses the same table as run_waiting_tool, so an operation has facts here exactly when it can be
// run there. The row stays owned by the table, and callers must handle null.
const hub::RowFacts* waiting_tool_row(runtime::operations::Operation operation) {
  return hub::find_row<WaitingAnswer>(kWaitingRows, operation);
}

// A store that cannot be located or opened returns its error, so the gate does not let the caller
// through on a failed read. The handle lives for this one check and is released on return.
core::Status ensure_project_session_not_waiting(const fs::path& root, const std::string& project_id,
                                                std::string_view session_id) {
  KIV_TRY_ASSIGN(const fs::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store,
                 runtime::open_read_store(database, runtime::ReadHold::Plain));
  // `project_id` is used as given and is not compared with the project found at `root`, so the
  // caller must pass the pair that belongs together.
  return runtime::session::ensure_not_waiting(store, project_id, std::string(session_id));
}

}  // namespace kiv::mcp::waiting
