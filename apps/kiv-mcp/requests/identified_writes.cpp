// Store calls of the server alone: the receipts of writes called with a request id, replayed on a retry.
#include "kiv-mcp/requests/identified_writes.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "core/ulid.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/requests/request_receipts.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/mcp/operation_runs.hpp"

namespace kiv::mcp::requests {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::session::McpOperation;
using hub::ToolResult;

// Counts attempts to record the outcome; the tool itself runs once. With 4, the fifth pass of the
// loop in run_identified_write only opens the store and answers that no final receipt exists.
constexpr int kOutcomeAttempts = 4;

// What a run answered, as the receipt keeps it.
Json recorded_result(const ToolResult& result) {
  // An answer without structured content is wrapped as {"content": [...]}, so the receipt keeps
  // the plain content blocks under a key.
  Json recorded = result.structured_content ? *result.structured_content : Json{{"content", result.content}};
  auto read_only = recorded.find("read_only");
  if (recorded.is_object() && read_only != recorded.end() && *read_only == true) {
    // An identified write always wrote its receipts.
    recorded["domain_read_only"] = true;
    recorded["read_only"] = false;
  }
  return recorded;
}

// Turns a tool's failure into an error-marked answer, so that it can be recorded and replayed like
// a success instead of leaving the request only started.
ToolResult error_result(const core::Error& error) {
  return ToolResult::of_object(core::codec::to_json(core::render_report(error)), true);
}

// The refusal of a write's started receipt as the tool reports it: a
// checkpoint's revision conflict in its own form.
core::Error started_receipt_refusal(const tools::CalledTool& tool, core::Error error) {
  // Both the early check in stale_revision_refusal and the real started receipt pass through here,
  // which keeps their wording the same for the same tool.
  if (tool.operation() == tools::Operation::SessionCheckpoint)
    return core::checkpoint_revision_form(std::move(error));
  return error;
}

// The tool's refusal as its caller reads it once the answer is given: the tool ran expecting the revision
// the started receipt made, not the `sent` one, and the final receipt moves the project on to `answered`.
// A revision conflict names what the caller sent and `answered`; a refusal naming the revision a retry
// expects names `answered`.
core::Error as_answered(const core::Error& refused, uint64_t sent, uint64_t answered) {
  // Example: the caller sent 5, the started receipt made 6, and the tool refused at 6 without
  // writing. The final receipt will make 7, so the caller reads a conflict between 5 and 7 and
  // never sees the 6 it did not send.
  if (refused.details<core::RevisionConflictDetails>()) {
    if (refused.kind == core::ErrorKind::RevisionConflict)
      return core::Error::revision_conflict(sent, answered);
    if (refused.kind == core::ErrorKind::CheckpointRevisionConflict)
      return core::Error::checkpoint_revision_conflict(sent, answered);
  }
  // Reached by every refusal that is not one of the two revision conflicts above, including those
  // that name no revision.
  return runtime::with_retry_revision(refused, answered);
}

// The store read as it stands, with the project of `root` and the receipt of the request id, if any.
struct ReadReceipt {
  // Kept beside the receipt because callers still need the open store and the project's id and
  // revision after the lookup.
  runtime::RecordedRead read;
  std::optional<McpOperation> receipt;
};

core::Result<ReadReceipt> read_receipt(const fs::path& root, std::string_view client,
                                       std::string_view request_id) {
  KIV_TRY_ASSIGN(fs::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(runtime::RecordedRead read,
                 runtime::open_recorded_read(root, database, runtime::ReadHold::Plain));
  KIV_TRY_ASSIGN(std::optional<McpOperation> receipt,
                 store::mcp::read_operation_receipt(read.store.connection, read.project.id,
                                                    std::string(client), std::string(request_id)));
  return ReadReceipt{std::move(read), std::move(receipt)};
}

}  // namespace

// The project is the one read at this opening, so its revision is a snapshot that another writer
// can outdate before the caller writes. run_identified_write therefore opens anew for each
// attempt.
core::Result<ReceiptStore> open_store_for_receipts(const fs::path& root) {
  KIV_TRY_ASSIGN(project::WriteContext write, project::open_store_as_recorded(root, nullptr));
  return ReceiptStore{std::move(write.store), std::move(write.project)};
}

core::Result<std::optional<ToolResult>> replay_or_reject(const fs::path& root, std::string_view client,
                                                         std::string_view request_id,
                                                         std::string_view fingerprint) {
  KIV_TRY_ASSIGN(ReadReceipt found, read_receipt(root, client, request_id));
  const std::optional<McpOperation>& receipt = found.receipt;
  // An empty optional inside a successful result means there is nothing to replay; a store that
  // could not be read comes back as an error instead.
  if (!receipt) return std::optional<ToolResult>{};
  // Checked before the status, so an id reused with other arguments is refused even while the
  // first request is only started.
  if (fingerprint != receipt->fingerprint)
    return core::fail(core::Error::source_conflict("request_id was already used with different arguments"));
  const store::sources::ProjectRecord& project = found.read.project;
  // Any status but started has an outcome to replay. The revision passed is the project's present
  // one, which may be past the one the receipt recorded.
  if (receipt->status != store::mcp::kStarted)
    return std::optional<ToolResult>(write_outcome_json(*receipt, project.project_revision, true));
  KIV_TRY_ASSIGN(ToolResult unknown,
                 no_final_receipt_error(found.read.store, project.id, project.project_revision, *receipt));
  return std::optional<ToolResult>(std::move(unknown));
}

core::Result<std::optional<core::Error>> stale_revision_refusal(
    const fs::path& root, const std::optional<std::string>& identity, std::string_view client,
    std::string_view request_id, const tools::CalledTool& tool, uint64_t expected_revision) {
  KIV_TRY_ASSIGN(ReadReceipt found, read_receipt(root, client, request_id));
  const store::sources::ProjectRecord& project = found.read.project;
  // A receipt wins over a stale revision: a request sent at 5 may itself have moved the project to
  // 7, and its retry still sends 5.
  if (found.receipt || project.project_revision == expected_revision) return std::optional<core::Error>{};
  // Only the project's id is brought to canonical form here, so `identity` must already be in it
  // to match. Without an identity this check is skipped.
  if (identity && (!core::ulid::is_valid(project.id) || core::ulid::canonical(project.id) != *identity))
    return std::optional<core::Error>{};
  return std::optional<core::Error>(started_receipt_refusal(
      tool, core::Error::revision_conflict(expected_revision, project.project_revision)));
}

core::Result<ToolResult> run_identified_write(const fs::path& root, std::string_view client,
                                              std::string_view request_id, const tools::CalledTool& tool,
                                              std::string_view fingerprint, Json arguments,
                                              const IdentifiedDispatch& dispatch) {
  auto given = arguments.is_object() ? arguments.find("expected_revision") : arguments.end();
  // A non-negative signed integer passes as well as an unsigned one, while -1, 1.5, "3" and a
  // missing value are refused. This comes before the store is touched, so a refusal here leaves no
  // receipt.
  if (!arguments.is_object() || given == arguments.end() || !given->is_number_integer() ||
      (given->is_number_integer() && !given->is_number_unsigned() && given->get<int64_t>() < 0))
    return core::fail(core::Error::invalid_input("identified writes require expected_revision"));
  const uint64_t expected = given->get<uint64_t>();
  KIV_TRY_ASSIGN(fs::path database, project::resolve_store_path(root));
  // Held until the final receipt is recorded or given up: while it is held, no recovery takes this
  // request's missing receipts for a sign that it never wrote.
  KIV_TRY_ASSIGN(const store::mcp::OperationRunsLock running, store::mcp::hold_operation_run(database));

  // Declared outside the block because the dispatch and the outcome loop need them after the store
  // opened there has gone out of scope. The tool may open the same store for writing itself.
  McpOperation started;
  std::string project_id;
  {
    KIV_TRY_ASSIGN(ReceiptStore opened, open_store_for_receipts(root));
    project_id = opened.project.id;
    auto written = store::mcp::record_operation_started(opened.store, project_id, expected,
                                                        std::string(client), std::string(request_id),
                                                        std::string(tool.name), std::string(fingerprint));
    // The tool has not run yet, so this can be returned as a plain error with no outcome to
    // record.
    if (!written) return core::fail(started_receipt_refusal(tool, std::move(written).error()));
    started = std::move(written->operation);
  }
  // The tool expects the revision its started receipt produced.
  arguments["expected_revision"] = started.started_revision;
  // The result is kept rather than returned on failure: a started receipt now exists, and a
  // refusal has to be recorded in it too. The call stays outside the loop so that a retried
  // recording never runs the tool again.
  const core::Result<ToolResult> ran = dispatch({project_id, started.id}, std::move(arguments));

  for (int attempt = 1;; ++attempt) {
    // Opened anew on each pass, since a revision conflict means that the revision read last time
    // is out of date.
    KIV_TRY_ASSIGN(ReceiptStore opened, open_store_for_receipts(root));
    const uint64_t revision = opened.project.project_revision;
    // Tested after the opening because the answer needs the store and the present revision.
    if (attempt > kOutcomeAttempts)
      return no_final_receipt_error(opened.store, project_id, revision, started);
    KIV_TRY_ASSIGN(std::optional<McpOperation> current,
                   store::mcp::read_operation_receipt(opened.store.connection, project_id, started.client,
                                                      started.request_id));
    // A receipt that already has an outcome stands: it is answered as a replay, and the result
    // held here is dropped.
    if (current && current->status != store::mcp::kStarted)
      return write_outcome_json(*current, revision, true);
    // Recorded at `revision`, the outcome's event leaves the project one revision on.
    const ToolResult result = ran ? *ran : error_result(as_answered(ran.error(), expected, revision + 1));
    const Json recorded = recorded_result(result);
    auto stored = store::mcp::record_operation_outcome(opened.store, project_id, revision, started, recorded,
                                                       result.is_error, false);
    if (stored) return write_outcome_json(stored->operation, stored->event.project_revision, false);
    // Other failures, such as a result over the receipt's size limit, end the loop at once. The
    // tool may have written, so the answer is an unknown outcome and not a plain error.
    if (stored.error().kind != core::ErrorKind::RevisionConflict)
      return no_final_receipt_error(opened.store, project_id, revision, started);
  }
}

ToolResult write_outcome_json(const McpOperation& receipt, uint64_t project_revision, bool replayed) {
  Json out = receipt.result ? *receipt.result : Json{{"ok", false}, {"write_outcome", "unknown"}};
  // The keys added below need an object, so any other recorded value moves under "result".
  if (!out.is_object()) out = Json{{"result", std::move(out)}};
  auto domain = out.find("project_revision");
  // Must come before the next assignment, which overwrites the recorded revision. A receipt that
  // recorded 7, replayed when the project is at 10, answers 7 here and 10 as project_revision; a
  // result without a revision gives null.
  out["receipt_project_revision"] = domain == out.end() ? Json(nullptr) : Json(*domain);
  out["project_revision"] = project_revision;
  out["operation"] = Json{{"id", receipt.id},
                          {"replayed", replayed},
                          {"request_id", receipt.request_id},
                          {"status", receipt.status}};
  return ToolResult::of_object(std::move(out), receipt.is_error != false);
}

core::Result<ToolResult> no_final_receipt_error(store::opening::StoreHandle& store,
                                                const std::string& project_id, uint64_t project_revision,
                                                const McpOperation& receipt, std::string_view why,
                                                std::optional<std::string_view> next_action) {
  // Built first so that the fields set below replace the view's own. If the view cannot be built,
  // the caller gets that error instead of the document.
  KIV_TRY_ASSIGN(Json view,
                 runtime::requests::operation_outcome_view(store, project_id, project_revision, receipt));
  view["ok"] = false;
  view["write_outcome"] = "unknown";
  if (next_action) view["next_action"] = std::string(*next_action);
  view["error"] = core::codec::to_json(core::render_report(core::Error::mutation_conflict(std::string(why))));
  // Returned as a successful call holding an error-marked document, so the caller receives the
  // request's view along with the error.
  return ToolResult::of_object(std::move(view), true);
}

}  // namespace kiv::mcp::requests
