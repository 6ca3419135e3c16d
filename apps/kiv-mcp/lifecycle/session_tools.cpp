// Store calls of the server alone: a conversation's bound session reused, and the waits a resume carries.
#include "kiv-mcp/lifecycle/session_tools.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/lifecycle/conversation_binding.hpp"
#include "kiv-mcp/lifecycle/session_args.hpp"
#include "kiv-mcp/lifecycle/session_view.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/session/session_claims.hpp"
#include "runtime/session/session_json.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_resume.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branches.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::mcp::lifecycle {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hub::ToolResult;
using store::sessions::SessionRecord;

// Goes out as `next_action` when a start finds the conversation already bound. No new session is
// made on that road, so the text points at the context and claims of the existing one.
constexpr std::string_view kReusedNextAction =
    "Compile current context; inspect claims before execution. Closed sessions require explicit resume.";

// Every answer, a failing resume's included, passes the same screen as the arguments did.
core::Result<ToolResult> screened(Json value, bool is_error = false) {
  // The check has to come before the move on the next line, which empties `value`. When it
  // refuses, its error is returned in place of the whole object, so no partly filtered answer
  // exists.
  KIV_TRY(core::secrets::reject_secret_value(value));
  return ToolResult::of_object(std::move(value), is_error);
}

// The record, its view and the project revision come from one read context, so the revision
// reported belongs to the store state that was read. `reuse_binding` builds its answer through the
// same `session_view`, which keeps the two shapes alike.
core::Result<ToolResult> get(const fs::path& root, const runtime::session::SessionShowArgs& a,
                             runtime::operations::HandlerOf<tools::Operation::SessionShow> handler) {
  KIV_TRY_ASSIGN(SessionReadContext read, open_store_for_session_read(root));
  KIV_TRY_ASSIGN(Json view,
                 session_view(read.store, read.project.id, read.project.project_revision, a.id, handler));
  return screened(std::move(view));
}

// Only the caller's own sessions, paged below `before_revision`.
core::Result<ToolResult> list(const fs::path& root, const runtime::session::SessionListArgs& a,
                              std::string_view client,
                              runtime::operations::HandlerOf<tools::Operation::SessionList> handler) {
  // The effective limit is kept in a variable because it is needed twice: the handler caps the
  // page with it, and the cursor below compares the page size against it. Both must see the same
  // number.
  const uint64_t limit = a.limit.value_or(runtime::session::kDefaultClientSessionListLimit);
  KIV_TRY_ASSIGN(SessionReadContext read, open_store_for_session_read(root));
  KIV_TRY_ASSIGN(const std::vector<SessionRecord> sessions,
                 handler(read.store, read.project.id,
                         {.scope = runtime::session::ClientSessions{.client = std::string(client),
                                                                    .before_revision = a.before_revision},
                          .limit = limit}));
  Json listed = Json::array();
  for (const SessionRecord& session : sessions) listed.push_back(core::codec::to_json(session));
  // A page shorter than the limit ends the listing with a null cursor. A full page gets a cursor
  // worked out from its last row: with limit 3 and three sessions, the last started at revision
  // 41, the answer is 42. A page that is exactly full carries a cursor even if nothing follows it.
  const Json next =
      sessions.size() == limit ? Json(sessions.back().start_project_revision + 1) : Json(nullptr);
  // The answer states where its data came from: the runtime database as it stood, with no source
  // refresh, limited to the current client. These fields are constants here, so they must be
  // changed if the road above ever does more than read.
  return screened(Json{{"freshness_basis", "runtime_database"},
                       {"next_before_revision", next},
                       {"ok", true},
                       {"project_revision", read.project.project_revision},
                       {"read_only", true},
                       {"scope", "current client"},
                       {"sessions", std::move(listed)},
                       {"source_refresh_performed", false}});
}

// The conversation's existing session answers again when it is the same
// work by the same identity; nothing is written then.
core::Result<std::optional<ToolResult>> reuse_binding(const fs::path& root,
                                                      const runtime::session::SessionStartArgs& a,
                                                      const core::session::McpSessionBinding& binding) {
  // There are three outcomes: an empty optional (nothing bound, `start` goes on to create), a
  // filled one (the bound session answers), or an error (bound, but to something else, or a lookup
  // failed). The read context is local, so it ends before `start` opens the store for writing.
  KIV_TRY_ASSIGN(SessionReadContext read, open_store_for_session_read(root));
  const std::string& project_id = read.project.id;
  KIV_TRY_ASSIGN(const std::optional<SessionRecord> bound,
                 store::mcp::find_bound_session(read.store, project_id, binding));
  if (!bound) return std::optional<ToolResult>{};
  // The call names work by key while the session record holds an id, so the key is translated
  // before comparing. A failed lookup returns its own error and is not counted as different work.
  KIV_TRY_ASSIGN(const std::string work_id,
                 store::sessions::find_work_id_by_key(read.store, project_id, a.work.value_or("")));
  // Agent, provider and model must all match the bound record. The branch counts only when the
  // call names one: a session on some branch still matches a start that gives no branch. That test
  // stands last, so the store is asked to resolve the selector only when everything else agrees.
  const bool same = bound->work_item_id == work_id && bound->agent_id == a.agent &&
                    bound->provider == a.provider && bound->model == a.model &&
                    (!a.branch || !branch_differs(read.store, project_id, *a.branch, bound->branch_id));
  // A mismatch is an error, not an empty optional. Returning empty would let `start` go on and try
  // to create a second session for a conversation that already has one.
  if (!same)
    return core::fail(
        core::Error::source_conflict("conversation already belongs to different work or identity"));
  // The session the conversation is bound to, shown as its read shows it.
  KIV_TRY_ASSIGN(Json view, session_view(read.store, project_id, read.project.project_revision, bound->id,
                                         runtime::operations::handler_of<tools::Operation::SessionShow>));
  // This flag is how a caller tells the two successful starts apart: true here, false in the
  // answer `start` builds for a new session. The rest of this answer has the shape of a session
  // view, not that of a new start.
  view["binding_reused"] = true;
  view["next_action"] = kReusedNextAction;
  return std::optional<ToolResult>(ToolResult::of_object(std::move(view)));
}

// The order matters: the binding is validated, then looked up, and the store is opened for writing
// only if no session was found. `expected_revision` is not consulted during reuse, so repeating a
// start succeeds with an outdated number: a start sent with 5 moves the project on, and the same
// call sent again with 5 still gets its session back.
core::Result<ToolResult> start(const fs::path& root, const runtime::session::SessionStartArgs& a,
                               std::string_view client, const store::opening::McpOperationContext* identified,
                               runtime::operations::HandlerOf<tools::Operation::SessionStart> handler) {
  const core::session::McpSessionBinding binding{std::string(client), a.conversation};
  // Validation comes before the lookup and the write, so a malformed client or conversation value
  // is refused without opening the store.
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  KIV_TRY_ASSIGN(std::optional<ToolResult> reused, reuse_binding(root, a, binding));
  if (reused) return std::move(*reused);

  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified));
  // The branch is settled inside the write context and handed over separately, because `a.branch`
  // still holds the selector as the caller wrote it. The handler gets both: the arguments
  // unchanged and the selected branch.
  KIV_TRY_ASSIGN(std::optional<std::string> branch, runtime::select_branch(write, a.branch));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle handle,
                 runtime::facade::open_project_by_id(write.store, write.project.id));
  // The binding travels in the same call as the session's own data, so the handler receives
  // everything that a later `reuse_binding` will look for. `branch` is moved from and must not be
  // used afterwards.
  KIV_TRY_ASSIGN(store::sessions::StartedSession started, handler(handle, a, std::move(branch), binding));
  // The revision answered is the start event's, not `write.project`'s, which was read before the
  // handler ran and so predates the start. `claim` is present in every new start's answer and is
  // null when the start took none.
  return screened(Json{{"binding", core::codec::to_json(binding)},
                       {"binding_reused", false},
                       {"claim", runtime::session::record_or_null(started.claim)},
                       {"event_id", started.event.id},
                       {"ok", true},
                       {"project_revision", started.event.project_revision},
                       {"session", core::codec::to_json(started.session)}});
}

core::Result<ToolResult> checkpoint(
    const fs::path& root, const runtime::session::CheckpointArgs& a,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<tools::Operation::SessionCheckpoint> handler) {
  // The purpose argument sets this opening apart from the other writes, which leave it at its
  // default. The expected revision is still handed over, as it is for a start.
  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified,
                                               runtime::WritePurpose::Checkpoint));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle handle,
                 runtime::facade::open_project_by_id(write.store, write.project.id));
  // Dereferencing the optional session relies on `read_checkpoint`, which refuses arguments
  // without one. A new caller that builds `CheckpointArgs` some other way must keep that
  // precondition.
  KIV_TRY_ASSIGN(runtime::session::SavedCheckpoint saved, handler(handle, *a.selection.session, a));
  // `context_hash_verified` is a constant false: this answer never vouches for the context hash,
  // whatever the caller sent. The receipt is moved out, so it must not be read from `saved` after
  // this.
  return screened(Json{{"checkpoint", core::codec::to_json(saved.checkpoint)},
                       {"checkpoint_save", std::move(saved.receipt)},
                       {"context_hash_verified", false},
                       {"event_id", saved.event.id},
                       {"ok", true},
                       {"project_revision", saved.event.project_revision},
                       {"warning", runtime::session::kProgressWarning}});
}

// The store is opened as recorded and the opening is given no expected revision, unlike a start or
// a checkpoint. The full arguments still reach the handler. As with a checkpoint, the session is
// dereferenced on the strength of its reader, `read_end`.
core::Result<ToolResult> end(const fs::path& root, const runtime::session::EndArgs& a,
                             const store::opening::McpOperationContext* identified,
                             runtime::operations::HandlerOf<tools::Operation::SessionEnd> handler) {
  KIV_TRY_ASSIGN(project::WriteContext write, project::open_store_as_recorded(root, identified));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle handle,
                 runtime::facade::open_project_by_id(write.store, write.project.id));
  KIV_TRY_ASSIGN(runtime::session::EndedSession ended, handler(handle, *a.selection.session, a));
  // The answer lists the claims that were closed along with the session, so the caller learns
  // which ones it no longer holds without another read.
  return screened(Json{{"closed_claim_ids", std::move(ended.closed_claim_ids)},
                       {"event_id", ended.event.id},
                       {"ok", true},
                       {"project_revision", ended.event.project_revision},
                       {"session", core::codec::to_json(ended.session)}});
}

// The change a claim call asks for, by the rules of its arguments alone: checked before anything is
// opened or recorded, so that a call they refuse writes nothing, identified or not.
core::Result<runtime::session::ClaimChange> claim_change(const Claim& a) {
  // Session and expected revision are common to both actions and are filled first; the branches
  // below decide only which alternative `change` holds. Each accepted combination sets it, and
  // every other one returns an error, so no half-filled change leaves this function.
  runtime::session::ClaimChange change{.session_id = a.session, .expected_revision = a.expected_revision};
  // Naming a claim while acquiring is refused, not ignored: `acquire` with a claim id skips both
  // release branches and ends at the general rule. The lifetime is passed on as given, absent
  // included.
  if (a.action == "acquire" && !a.claim) {
    change.change = runtime::session::AcquireClaim{a.ttl_ms};
  } else if (a.action == "release" && !a.ttl_ms && a.claim) {
    // The claim id is dereferenced here because the condition has just established it; the two
    // release branches must stay in this order for the next one to mean "no claim named".
    change.change = runtime::session::ReleaseClaim{*a.claim};
  } else if (a.action == "release" && !a.ttl_ms) {
    // This is the one mistake with its own message: `release` with neither a lifetime nor a claim.
    // `release` with a `ttl_ms` does not come here, even if the claim is missing too.
    return core::fail(core::Error::invalid_input(std::string(kReleaseRequiresClaim)));
  } else {
    // Catches the rest: an unknown action, `acquire` with a claim, and `release` with a `ttl_ms`.
    return core::fail(core::Error::invalid_input(std::string(kClaimActionRule)));
  }
  return change;
}

core::Result<ToolResult> claim(const fs::path& root, const Claim& a,
                               const store::opening::McpOperationContext* identified,
                               runtime::operations::HandlerOf<tools::Operation::SessionClaim> handler) {
  // The rules are applied again here even though `read_claim_arguments` runs them as well, because
  // this call produces the change that the handler needs.
  KIV_TRY_ASSIGN(const runtime::session::ClaimChange change, claim_change(a));
  // A release gives back what the session holds, so it needs no fresh sources.
  KIV_TRY_ASSIGN(project::WriteContext write,
                 a.action == "release"
                     ? project::open_store_as_recorded(root, identified)
                     : project::open_store_for_write(root, a.expected_revision, identified));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle handle,
                 runtime::facade::open_project_by_id(write.store, write.project.id));
  // The expected revision reaches the handler inside `change` for both actions. For a release that
  // is the only way it travels, since `open_store_as_recorded` does not take it.
  KIV_TRY_ASSIGN(const store::events::WriteResult<store::records::ClaimRecord> written,
                 handler(handle, change));
  return screened(Json{{"claim", core::codec::to_json(written.value)},
                       {"event_id", written.event.id},
                       {"ok", true},
                       {"project_revision", written.event.project_revision}});
}

// What a caller does after a resume whose context is not ready, in this program's words. The revisions it
// names are those of the store once the answer is given: `answered` more than the preflight's (the final
// receipt of an identified resume).
std::string resume_next_action(const runtime::session::ResumeResult& result,
                               const runtime::session::ResumeInput& a, uint64_t answered) {
  // A successor may exist even though its context is not ready. The advice then has to steer away
  // from another resume and name the new session's id, which the caller needs for compiling.
  if (result.resumed) {
    const std::string& successor = result.resumed->successor.id;
    return fmt::format(
        "successor session {0} was created; compile its context with kiv_context_compile "
        "(session {0}) before execution instead of repeating resume",
        successor);
  }
  // Ending a session that still runs is one write, so the start after it expects one revision more.
  std::string start = fmt::format("kiv_session_start with this conversation, work \"{}\", claim {}",
                                  result.work_key, a.claim != store::sessions::ResumeClaimMode::None);
  // The lifetime is mentioned only if the caller gave one, so the suggested start repeats the
  // request and adds nothing to it.
  if (a.ttl_ms) start += fmt::format(", ttl_ms {}", *a.ttl_ms);
  // With a preflight at revision 12 and an identified call (`answered` 1), this is 13. If the
  // predecessor is still active, the end call is told to expect 13 and the start after it 14. If
  // it is not active, no end has to come first and the start expects 13.
  const uint64_t revision = result.preflight_revision + answered;
  start += fmt::format(", the same agent, provider and model, and expected_revision {}",
                       revision + (result.from_session_active ? 1 : 0));
  // All three phrases are prepared whatever the state, and `preflight_next_step` composes the
  // advice from them and the result. It is given this server's tool names, so the wording of the
  // choice stays in the runtime.
  return "resume preflight is incomplete; no successor session was created; " +
         runtime::session::preflight_next_step(
             result, {.resume = "call kiv_session_resume",
                      .start = std::move(start),
                      .end = fmt::format(
                          "kiv_session_end with session {}, outcome \"ended\" and expected_revision {}",
                          result.from_session_id, revision)});
}

core::Result<ToolResult> resume(const fs::path& root, const runtime::session::ResumeInput& a,
                                std::string_view client,
                                const store::opening::McpOperationContext* identified,
                                runtime::operations::HandlerOf<tools::Operation::SessionResume> handler) {
  // The binding is that of the conversation making the call, which is to own the successor. The
  // predecessor is named separately, by `from_session` in the arguments.
  const core::session::McpSessionBinding binding{std::string(client), a.conversation};
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  KIV_TRY_ASSIGN(project::WriteContext write,
                 project::open_store_for_write(root, a.expected_revision, identified));
  // The handler takes the store and the root directly, not a project handle as the other writing
  // handlers do. Its result can be a success that is still not ready, so reaching the next line
  // does not mean a successor exists.
  KIV_TRY_ASSIGN(const runtime::session::ResumeResult result,
                 handler(write.store, root, runtime::session::resume_request(a), binding));
  KIV_TRY_ASSIGN(Json value, runtime::session::resume_result_json(result));
  // The project is looked up again because the handler may have written: `write.project` dates
  // from the opening and could hold an older revision than the one to be answered.
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord now,
                 source::project::find_project_by_root(write.store, root));
  KIV_TRY_ASSIGN(const std::vector<core::session::McpWait> waits,
                 store::resume::lineage_pending_waits(write.store, now.id, a.from_session.value_or("")));
  // Starting from an array keeps the field a list when there are no pending waits; the caller gets
  // `[]`, not null.
  Json waits_json = Json::array();
  for (const auto& wait : waits) waits_json.push_back(core::codec::to_json(wait));
  value["predecessor_waits"] = std::move(waits_json);
  // `ok` follows the readiness of the context, not the creation of a successor. A resume that
  // created one but could not make its context ready answers false, and the result below is marked
  // as an error to agree with it.
  value["ok"] = result.context_ready;
  value["project_revision"] = now.project_revision;
  // `next_action` is added only to an answer that is not ready. The 1 accounts for the final
  // receipt of an identified call, which is still to be written at this point and will move the
  // revision once more.
  if (!result.context_ready) value["next_action"] = resume_next_action(result, a, identified ? 1 : 0);
  // What the resume committed stays; a context that is not ready is an error answer, screened all the same.
  return screened(std::move(value), !result.context_ready);
}

// A short name for the shared argument reader. `Args` cannot be deduced from the JSON, so each
// caller names the record it wants.
template <class Args>
core::Result<Args> read(const Json& arguments) {
  return args::read_tool_arguments<Args>(arguments);
}

// The conversation binding has made a conversation its session: a tool that reads a command line's
// selection always names the session.
core::Status require_session(const runtime::session::Selection& selection) {
  // The session is optional in the record, so reading alone accepts its absence. The failure is
  // phrased as a missing field, so it looks to the caller like any other schema mismatch.
  if (!selection.session) return core::fail(args::schema_mismatch(core::codec::missing_field("session")));
  return {};
}

}  // namespace

// Both `read_checkpoint_arguments` and `checkpoint_tool` come through here, so the early check and
// the real call accept the same arguments. A returned record has its session set, which
// `checkpoint` depends on.
core::Result<runtime::session::CheckpointArgs> read_checkpoint(const Json& arguments) {
  KIV_TRY_ASSIGN(runtime::session::CheckpointArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionCheckpoint>>(arguments));
  KIV_TRY(require_session(a.selection));
  return a;
}

// Gives `end` the same guarantee of a session that `read_checkpoint` gives `checkpoint`.
core::Result<runtime::session::EndArgs> read_end(const Json& arguments) {
  KIV_TRY_ASSIGN(runtime::session::EndArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionEnd>>(arguments));
  KIV_TRY(require_session(a.selection));
  return a;
}

namespace {}  // namespace

// A called tool without a row is answered false first, before its route and read-only flag are
// asked for.
bool is_session_write(const tools::CalledTool& tool) {
  return tool.row && tool.route() == tools::Route::Session && !tool.read_only();
}

bool branch_differs(store::opening::StoreHandle& store, const std::string& project_id,
                    const std::string& selector, const std::optional<std::string>& session_branch) {
  core::Result<std::optional<std::string>> resolved =
      store::branch::resolve_branch(store, project_id, selector);
  // Any failure to resolve ends here, not just an unknown selector, and the error itself is
  // dropped. In `reuse_binding` the caller therefore sees the conflict message, not the reason the
  // branch did not resolve.
  if (!resolved) return true;
  // Two optionals are compared, so absence counts as a value: a selector that resolves to no
  // branch matches a session that has none, but differs from a session on a branch.
  return *resolved != session_branch;
}

namespace {

// Each tool's arguments read into its record, then its road.
using SessionAnswer = core::Result<ToolResult> (*)(const fs::path& root, const Json& arguments,
                                                   std::string_view client,
                                                   const store::opening::McpOperationContext* identified);
using SessionRow = hub::ToolRow<SessionAnswer>;

// The unnamed parameters keep the signature common to all session tools. The trailing handler is
// not part of `SessionAnswer`; `shared_row` supplies it when the table is built.
core::Result<ToolResult> get_tool(const fs::path& root, const Json& arguments, std::string_view,
                                  const store::opening::McpOperationContext*,
                                  runtime::operations::HandlerOf<tools::Operation::SessionShow> handler) {
  KIV_TRY_ASSIGN(const runtime::session::SessionShowArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionShow>>(arguments));
  return get(root, a, handler);
}

// The client name comes from the server's call, not from the arguments, so a caller cannot ask for
// another client's sessions through its JSON.
core::Result<ToolResult> list_tool(const fs::path& root, const Json& arguments, std::string_view client,
                                   const store::opening::McpOperationContext*,
                                   runtime::operations::HandlerOf<tools::Operation::SessionList> handler) {
  KIV_TRY_ASSIGN(const runtime::session::SessionListArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionList>>(arguments));
  return list(root, a, client, handler);
}

core::Result<ToolResult> start_tool(const fs::path& root, const Json& arguments, std::string_view client,
                                    const store::opening::McpOperationContext* identified,
                                    runtime::operations::HandlerOf<tools::Operation::SessionStart> handler) {
  KIV_TRY_ASSIGN(const runtime::session::SessionStartArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionStart>>(arguments));
  return start(root, a, client, identified, handler);
}

// Reads through `read_checkpoint` and not the plain `read`, because `checkpoint` dereferences the
// session without testing it.
core::Result<ToolResult> checkpoint_tool(
    const fs::path& root, const Json& arguments, std::string_view,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<tools::Operation::SessionCheckpoint> handler) {
  KIV_TRY_ASSIGN(const runtime::session::CheckpointArgs a, read_checkpoint(arguments));
  return checkpoint(root, a, identified, handler);
}

core::Result<ToolResult> end_tool(const fs::path& root, const Json& arguments, std::string_view,
                                  const store::opening::McpOperationContext* identified,
                                  runtime::operations::HandlerOf<tools::Operation::SessionEnd> handler) {
  KIV_TRY_ASSIGN(const runtime::session::EndArgs a, read_end(arguments));
  return end(root, a, identified, handler);
}

// The record is this module's `Claim`, not the operation's input type that the other tools read,
// so that `claim_change` can turn its action into the runtime's change.
core::Result<ToolResult> claim_tool(const fs::path& root, const Json& arguments, std::string_view,
                                    const store::opening::McpOperationContext* identified,
                                    runtime::operations::HandlerOf<tools::Operation::SessionClaim> handler) {
  KIV_TRY_ASSIGN(const Claim a, read<Claim>(arguments));
  return claim(root, a, identified, handler);
}

core::Result<ToolResult> resume_tool(
    const fs::path& root, const Json& arguments, std::string_view client,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<tools::Operation::SessionResume> handler) {
  KIV_TRY_ASSIGN(const runtime::session::ResumeInput a,
                 read<runtime::operations::InputOf<tools::Operation::SessionResume>>(arguments));
  return resume(root, a, client, identified, handler);
}

// The readers ahead of the writes: the record each answer reads, and the rules on it that need no store.
core::Status read_start_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const runtime::session::SessionStartArgs a,
                 read<runtime::operations::InputOf<tools::Operation::SessionStart>>(arguments));
  // The branch is passed as absent because selecting one needs an open store, which this check
  // must do without. `start` settles the branch later, inside its write context.
  return store::sessions::check_start_request(runtime::session::start_request(a, std::nullopt));
}

core::Status read_checkpoint_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const runtime::session::CheckpointArgs a, read_checkpoint(arguments));
  return runtime::session::check_checkpoint_request(a);
}

core::Status read_end_arguments(const Json& arguments) {
  // Only the error matters: the record is discarded, and `end_tool` reads the arguments again when
  // the call really runs.
  KIV_TRY(read_end(arguments));
  return {};
}

core::Status read_claim_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const Claim a, read<Claim>(arguments));
  // The change built here is thrown away; running the function is enough to refuse a bad
  // combination of action, claim and lifetime ahead of the write.
  KIV_TRY(claim_change(a));
  return {};
}

core::Status read_resume_arguments(const Json& arguments) {
  KIV_TRY_ASSIGN(const runtime::session::ResumeInput a,
                 read<runtime::operations::InputOf<tools::Operation::SessionResume>>(arguments));
  // Uses the same `resume_request` conversion as `resume`, so what is checked here is the request
  // the handler will later receive.
  return runtime::session::check_resume_request(runtime::session::resume_request(a));
}

// Ties each operation to its answering function. The five writes also name an argument reader; the
// two reads have none, as there is no write for it to run ahead of. A new session write needs both
// functions in its row.
constexpr SessionRow kSessionRows[] = {
    hub::shared_row<SessionAnswer, tools::Operation::SessionShow, get_tool>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionList, list_tool>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionStart, start_tool, read_start_arguments>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionCheckpoint, checkpoint_tool,
                    read_checkpoint_arguments>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionEnd, end_tool, read_end_arguments>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionClaim, claim_tool, read_claim_arguments>(),
    hub::shared_row<SessionAnswer, tools::Operation::SessionResume, resume_tool, read_resume_arguments>(),
};
// A tool given the session route without a row here, or with two, stops the build, so the gap
// cannot wait for a call to show it.
static_assert(tools::one_row_per_tool(kSessionRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Session;
                                      }),
              "one row per session tool");

}  // namespace

core::Result<ToolResult> run_session_tool(const fs::path& root, const tools::CalledTool& tool, Json arguments,
                                          std::string_view client,
                                          const store::opening::McpOperationContext* identified) {
  // The lookup goes by operation, while the refusal uses the name the caller sent, so the message
  // matches the call.
  const SessionRow* row = hub::find_row<SessionAnswer>(kSessionRows, tool.operation());
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  return row->answer(root, arguments, client, identified);
}

// The pointer leads into the constant table, which lives as long as the program: callers may keep
// it and must not free it.
const hub::RowFacts* session_tool_row(runtime::operations::Operation operation) {
  return hub::find_row<SessionAnswer>(kSessionRows, operation);
}

}  // namespace kiv::mcp::lifecycle
