/*
 * Runs the four source change tools from one table: run_change_tool finds the row of the called
 * operation, and the row's function reads the JSON arguments into a record, opens the store, calls
 * the runtime's handler and wraps the outcome. Preview and apply build a full request from the
 * change, while status and recover carry only its kind and request_id; both ways derive the same
 * receipt key. A step that fails ends the call with an error. A failure carried inside an outcome
 * is still answered with its view, marked as failed.
 */
#include "kiv-mcp/changes/change_tools.hpp"

#include <cstddef>
#include <iterator>
#include <type_traits>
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
#include "runtime/opened_write.hpp"
#include "runtime/operations/change_handlers.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/reviewed_change/reviewed_change.hpp"

namespace kiv::mcp::changes {
namespace {

using core::Json;
using runtime::host_save::HostChange;
using runtime::operations::HandlerOf;
using runtime::reviewed_change::ChangeOutcome;
using runtime::reviewed_change::ChangeRequest;
using runtime::reviewed_change::HostEditChange;
using runtime::reviewed_change::WorkEditChange;

// The change kinds, in the order the tools name them: each the word of one alternative of a Change.
struct ChangeKind {
  std::string_view word;
  size_t alternative;  // its index in Change::value
};

// Left undefined, so that asking for an index in something other than a std::variant does not
// compile.
template <class Alternative, class Variant>
struct AlternativeIndex;
template <class Alternative, class... Alternatives>
struct AlternativeIndex<Alternative, std::variant<Alternatives...>> {
  // Finds the position at compile time: for the second of four alternatives `same` is {false,
  // true, false, false} and the value is 1.
  static constexpr size_t value = [] {
    constexpr bool same[] = {std::is_same_v<Alternative, Alternatives>...};
    for (size_t i = 0; i < sizeof...(Alternatives); ++i)
      if (same[i]) return i;
    // A type that is not in the variant gets the count, one past the last index. In the table
    // below that leaves some alternative without a row, and the static_assert fails.
    return sizeof...(Alternatives);
  }();
};
template <class Alternative>
constexpr size_t alternative_of = AlternativeIndex<Alternative, decltype(Change::value)>::value;

// A new alternative of Change needs a row here before the code compiles. The words go into the
// receipt key, so renaming one would make receipts stored under the old word unreachable.
constexpr ChangeKind kChangeKinds[] = {
    {"create", alternative_of<Change::Create>},
    {"batch", alternative_of<Change::Batch>},
    {"edit", alternative_of<Change::Edit>},
    {"work_edit", alternative_of<Change::WorkEdit>},
};

// Equal sizes alone would let one alternative stand twice and another be absent, so the rows of
// each index are counted too. change_kind relies on this to find a word for every alternative.
constexpr bool one_kind_per_alternative() {
  constexpr size_t alternatives = std::variant_size_v<decltype(Change::value)>;
  if (std::size(kChangeKinds) != alternatives) return false;
  for (size_t a = 0; a < alternatives; ++a) {
    size_t rows = 0;
    for (const ChangeKind& kind : kChangeKinds) rows += kind.alternative == a ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(one_kind_per_alternative(), "one change kind for each alternative of a Change");

// Compares exactly, so `Create` is not a kind.
bool is_change_kind(std::string_view word) {
  for (const ChangeKind& kind : kChangeKinds)
    if (kind.word == word) return true;
  return false;
}

core::Error identity_refusal() {
  return core::Error::invalid_input(std::string(kIdentityRefusal));
}

// Only work item fields and draft activation: an agent never confirms a
// completion or edits a document or another entity through this road.
core::Status narrow_edit(const HostChange& change) {
  // This is an allow list: a fields edit of a goal passes neither test and reaches the refusal,
  // and so would a form added to HostChange later, until it gets a line here.
  if (const auto* fields = std::get_if<HostChange::Fields>(&change.value))
    if (fields->kind == core::EntityKind::WorkItem) return {};
  if (std::holds_alternative<HostChange::ActivateDraft>(change.value)) return {};
  return core::fail(core::Error::mutation_unsupported(std::string(kEditRefusal)));
}

// The preview hands back a change in the tool's own form, which the agent
// sends unchanged to the apply; every answer says where to look next.
void rewrite_work_edit(Json& view, const WorkEditChange& change) {
  // The keyed writes below need an object, so any other view is left as it is.
  if (!view.is_object()) return;
  auto guidance = view.find("guidance");
  // Guidance from the runtime is kept; only its `next_action` and `recheck` entries are set here.
  if (guidance == view.end() || !guidance->is_object()) view["guidance"] = Json::object();
  const auto status = view.find("status");
  // Only a preview has its change rewritten and points on to the apply. In the view of an apply
  // the runtime's own `next_action` stands.
  if (status != view.end() && status->is_string() && status->get_ref<const std::string&>() == "preview") {
    // The caller may have left the fingerprint out, so it is taken from the change the runtime
    // planned, and stays null when that has none.
    Json fingerprint = nullptr;
    const auto planned = view.find("change");
    if (planned != view.end() && planned->is_object()) {
      const auto found = planned->find("source_fingerprint");
      if (found != planned->end()) fingerprint = *found;
    }
    // Replaces the value that `planned` points into, so the fingerprint has to be copied out
    // before this line.
    view["change"] = Json{{"fields", change.fields},
                          {"kind", "work_edit"},
                          {"source_fingerprint", std::move(fingerprint)},
                          {"work", change.work}};
    view["guidance"]["next_action"] = std::string(kWorkEditNext);
  }
  view["guidance"]["recheck"] = std::string(kWorkEditRecheck);
}

// The handlers get only the derived key, so the request_id the caller knows is put back into the
// view here.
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
    // Written only on failure, so a successful view need not contain `ok` at all.
    view["ok"] = false;
    view["error"] = core::codec::to_json(core::render_report(outcome.completion.error()));
  }
  // Has to stay after the last write to the view: here the error report is screened along with the
  // rest, and an entry added below would not be.
  KIV_TRY(core::secrets::reject_secret_value(view));
  return hub::ToolResult::of_object(std::move(view), failed);
}

// Apply and recover ask for the write store, status for a plain read. Preview does not come
// through here, because it needs a snapshot that it can verify afterwards.
core::Result<store::opening::StoreHandle> open_store(const std::filesystem::path& root, bool write) {
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  return write ? runtime::open_write_store(database)
               : runtime::open_read_store(database, runtime::ReadHold::Plain);
}

// The request the runtime takes: the key from the client, the kind and the
// request_id, the reason in its bounds, an edit only of what an agent may
// change, and the server's own actor.
core::Result<ChangeRequest> change_request(const Change& change, std::string_view request_id,
                                           std::string_view reason, std::string_view client) {
  // Comes first, so a bad kind or request_id is reported ahead of a bad reason.
  KIV_TRY_ASSIGN(std::string key, change_request_key(client, change_kind(change), request_id));
  // The limit is in bytes: 4096 pass, while 4097 or a blank reason are refused.
  if (!core::text::is_bounded(reason, kMaxReasonBytes))
    return core::fail(core::Error::invalid_input(std::string(kReasonRefusal)));
  // Only the `edit` kind can reach other entities and documents through its HostChange, so only it
  // is narrowed.
  if (const auto* edit = std::get_if<HostEditChange>(&change.value)) KIV_TRY(narrow_edit(edit->change));
  return ChangeRequest{.request_key = std::move(key),
                       .actor = host_actor(client),
                       .reason = std::string(reason),
                       .change = change};
}

// The change in the tool's own form where the preview handed back the writer's, and its name.
void name_outcome(ChangeOutcome& outcome, const Change& change, std::string_view request_id) {
  if (const auto* edit = std::get_if<WorkEditChange>(&change.value)) rewrite_work_edit(outcome.view, *edit);
  name_change(outcome.view, request_id, change_kind(change));
}

core::Result<hub::ToolResult> preview_tool(const std::filesystem::path& root, const Json& arguments,
                                           std::string_view client,
                                           HandlerOf<tools::Operation::ChangePreview> handler) {
  KIV_TRY_ASSIGN(const Preview asked, args::read_tool_arguments<Preview>(arguments));
  KIV_TRY_ASSIGN(project::ReadContext context, project::open_store_for_read(root));
  KIV_TRY_ASSIGN(const ChangeRequest request,
                 change_request(asked.change, asked.request_id, asked.reason, client));
  KIV_TRY_ASSIGN(ChangeOutcome outcome, handler(context.snapshot, root, request));
  name_outcome(outcome, asked.change, asked.request_id);
  // Runs once the handler has finished reading, so a failure here drops the finished preview
  // instead of returning it.
  KIV_TRY(project::verify_read_snapshot(context, root));
  // Set after the handler, so these three values replace whatever its view may hold under the same
  // names.
  outcome.view["read_only"] = true;
  outcome.view["runtime_write_performed"] = false;
  outcome.view["source_write_performed"] = false;
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> apply_tool(const std::filesystem::path& root, const Json& arguments,
                                         std::string_view client,
                                         HandlerOf<tools::Operation::ChangeApply> handler) {
  KIV_TRY_ASSIGN(const Apply asked, args::read_tool_arguments<Apply>(arguments));
  // Arguments that do not fit the record have already been refused, so they never open the store
  // for writing. The identity and the reason are judged only after this.
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, true));
  KIV_TRY_ASSIGN(const ChangeRequest request,
                 change_request(asked.change, asked.request_id, asked.reason, client));
  // The revision and the fingerprint tie the write to one preview; with a fingerprint other than
  // the previewed one the call is refused and the ledger stays as it was.
  KIV_TRY_ASSIGN(ChangeOutcome outcome,
                 handler(store, root, request, {asked.expected_revision, asked.expected_preview}));
  name_outcome(outcome, asked.change, asked.request_id);
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> status_tool(const std::filesystem::path& root, const Json& arguments,
                                          std::string_view client,
                                          HandlerOf<tools::Operation::ChangeStatus> handler) {
  KIV_TRY_ASSIGN(const Status asked, args::read_tool_arguments<Status>(arguments));
  // The record accepts any text as kind, so the key is what judges it. It does so before the store
  // is opened, and a bad identity is refused even in a directory without a project.
  KIV_TRY_ASSIGN(const std::string key, change_request_key(client, asked.kind, asked.request_id));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, false));
  KIV_TRY_ASSIGN(ChangeOutcome outcome, handler(store, root, asked.kind, key));
  name_change(outcome.view, asked.request_id, asked.kind);
  return envelope(std::move(outcome));
}

core::Result<hub::ToolResult> recover_tool(const std::filesystem::path& root, const Json& arguments,
                                           std::string_view client,
                                           HandlerOf<tools::Operation::ChangeRecover> handler) {
  // Holds no change, only its identity: the key made from it leads to the receipt that the handler
  // completes.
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

// The four functions take a handler as fourth parameter, which ChangeAnswer does not have;
// shared_row turns each into the three-parameter form for its operation. The assertion below ties
// the table to the tools whose route is Change.
constexpr ChangeRow kChangeRows[] = {
    hub::shared_row<ChangeAnswer, tools::Operation::ChangePreview, preview_tool>(),
    hub::shared_row<ChangeAnswer, tools::Operation::ChangeApply, apply_tool>(),
    hub::shared_row<ChangeAnswer, tools::Operation::ChangeStatus, status_tool>(),
    hub::shared_row<ChangeAnswer, tools::Operation::ChangeRecover, recover_tool>(),
};
static_assert(tools::one_row_per_tool(kChangeRows,
                                      [](const tools::ToolRow& t) {
                                        return t.route == tools::Route::Change;
                                      }),
              "one row per change tool");

}  // namespace

core::Result<std::string> change_request_key(std::string_view client, std::string_view kind,
                                             std::string_view request_id) {
  if (!is_change_kind(kind) || !core::text::is_bounded_without_control(request_id, kMaxRequestIdBytes))
    return core::fail(identity_refusal());
  // The JSON array keeps the parts apart. Joined as plain text, "ab" with "c" and "a" with "bc"
  // would give the same key.
  const Json parts = Json::array({std::string(client), std::string(kind), std::string(request_id)});
  const std::string fingerprint = core::hash::sha256_fingerprint(core::json::compact(parts));
  // Cuts the algorithm name off, so `sha256:8b32...` becomes `mcp-source-8b32...`. Without a colon
  // `find` returns npos, adding 1 wraps to 0, and the whole text is kept.
  return "mcp-source-" + fingerprint.substr(fingerprint.find(':') + 1);
}

core::HostActor host_actor(std::string_view client) {
  return core::HostActor{
      .host = "kiv-mcp", .subject = std::string(client), .origin = core::HostEditOrigin::DelegatedAgent};
}

std::string_view change_kind(const Change& change) {
  for (const ChangeKind& kind : kChangeKinds)
    if (kind.alternative == change.value.index()) return kind.word;
  // Reached only by a variant that an exception left without a value; its index matches no row.
  return {};
}

core::Result<hub::ToolResult> run_change_tool(const std::filesystem::path& root,
                                              const tools::CalledTool& tool, Json arguments,
                                              std::string_view client) {
  // The tool may be any of the server's tools, so an operation without a row here is an expected
  // case and not a broken table.
  const ChangeRow* row = hub::find_row<ChangeAnswer>(kChangeRows, tool.operation());
  if (row == nullptr) return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  return row->answer(root, arguments, client);
}

// A row that is found lives in the constant table, so the pointer stays valid and nobody has to
// free it.
const hub::RowFacts* change_tool_row(runtime::operations::Operation operation) {
  return hub::find_row<ChangeAnswer>(kChangeRows, operation);
}

}  // namespace kiv::mcp::changes
