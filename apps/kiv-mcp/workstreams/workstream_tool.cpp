// Store calls of the server alone: the workstream tool's scoped reads answer only a client holding a grant.
#include "kiv-mcp/workstreams/workstream_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "context/compile/compile_context.hpp"
#include "context/compile/compiled_context.hpp"
#include "context/request/context_request.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "kiv-mcp/args/project_read_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "kiv-mcp/workstreams/workstream_request.hpp"
#include "runtime/artifact/artifact_import.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/search/search_operation.hpp"
#include "source/manifest/manifest.hpp"
#include "store/catalog/paging_cursors.hpp"
#include "store/opening/store_open.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/scoped_read/visibility.hpp"
#include "store/scoped_read/visible_reads.hpp"
#include "store/search/search_query.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::mcp::workstreams {
namespace {

using core::Json;
using hub::ToolResult;
namespace scoped_read = store::scoped_read;
namespace scoped_context = store::scoped_context;

constexpr std::string_view kBoundaryUnverified =
    "workstream boundary cannot be verified; the project operator must check sources and explicitly reindex";
// One text for a wrong version and for an unknown action, so a caller cannot tell from it which of
// the two was refused.
constexpr std::string_view kUnsupportedProtocol = "unsupported shared workstream protocol or action";
constexpr std::string_view kNoSelectors = "capabilities/list take no selectors or action arguments";
// Matched exactly against the adapter of the manifest's sources in open_scoped_store; a single
// match is enough to count the project as organised.
constexpr std::string_view kWorkstreamAdapter = "yaml-workstream-ledger-v1";

// Both the admission list of run_workstream_tool and the published `reads`, in this order. A new
// name also needs its own arm in scoped_action, since the last arm there runs recovery for
// whatever the earlier ones did not match.
constexpr std::array<std::string_view, 8> kActions = {"capabilities", "list",   "context", "catalog",
                                                      "search",       "object", "events",  "recovery"};

// A missing grant and a grant or store of another project give this same error, so the answer does
// not show which check failed.
core::Error denied() {
  return core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied);
}

// Passes a value through and swaps an error of whatever kind for the boundary error. It wraps the
// steps that establish the state of the project; errors in the caller's own arguments are left as
// they are, so that the caller can correct them.
template <class T>
core::Result<T> boundary(core::Result<T> result) {
  if (!result) return core::fail(boundary_unverified_error(result.error()));
  return result;
}

// run_workstream_tool has already refused `args` that is not a map, so the array form of the
// option records does not reach this point through the tool.
template <class T>
core::Result<T> read_options(const Json& args) {
  core::Result<T> read = args::read_tool_arguments<T>(args);
  // The options stand under `args` of the call's arguments, and the details say so.
  if (!read) return core::fail(core::codec::at_member(std::move(read.error()), "args"));
  return read;
}

// An absent value becomes an explicit null, so the member is present in the answer either way.
Json optional_json(const auto& value) {
  return value ? core::codec::to_json(*value) : Json(nullptr);
}

// The members of one scoped action's answer around its result.
struct Scope {
  // Holds references only, to objects owned by scoped_action and its caller. It must not outlive
  // that call.
  project::ReadContext& read;
  scoped_read::ScopedRead& scoped;
  const Request& request;
};

// Turns the selectors and options into a compiler request and runs it on the snapshot this call
// already holds. Without options the intent is "work" and the budget is the compiler's default.
// The compiled packet is returned whole; scoped_action later reads its completeness to decide
// whether the answer counts as an error.
core::Result<Json> context_action(Scope& s, const std::filesystem::path& root,
                                  const core::workstream::ReadGrant& grant) {
  KIV_TRY_ASSIGN(const ContextOptions o, read_options<ContextOptions>(s.request.args));
  // Both options set the same `delta_baseline` below. Without this refusal a call naming both
  // would have its revision silently overwritten by the checkpoint.
  if (o.checkpoint && o.after_revision)
    return core::fail(core::Error::invalid_input("use checkpoint or after_revision, not both"));
  context::request::ContextRequest request;
  request.work_item_key = s.request.work;
  request.session_id = s.request.session;
  request.intent = o.intent.value_or("work");
  request.token_budget = o.budget.value_or(context::kDefaultTokenBudget);
  if (o.after_revision)
    request.delta_baseline = context::request::DeltaBaseline::at_revision(*o.after_revision);
  if (o.checkpoint) request.delta_baseline = context::request::DeltaBaseline::checkpoint(*o.checkpoint);
  // The compiler reads this call's snapshot in place and takes this call's
  // scoped read as its boundary; given only the chosen workstream's entry of
  // the grant, it checks the scope this call already settled on.
  context::selection::ReaderScope reader{.principal = {grant.project_id, grant.principal, {}},
                                         .binding = {s.request.session, s.request.work}};
  // With a grant over workstreams A and B and a scoped read on A, only A's entry is handed on.
  // Passing the whole grant would give the compiler more scopes than this answer is limited to.
  for (const core::workstream::ScopeGrant& g : grant.scopes)
    if (g.workstream_id == s.scoped.workstream.id)
      reader.principal.grants.push_back({g.workstream_id, g.authority_version, g.read});
  KIV_TRY_ASSIGN(
      const context::compile::CompiledContext compiled,
      context::compile::compile_work_context_on_snapshot(s.read.snapshot, root, request, reader, &s.scoped));
  return context::compile::serialize_compiled_context(compiled);
}

// Writes the store's own page. Its `next_cursor` is a fixed null: the cursor to continue with is
// bound to the scope, and catalog_action puts it beside the page instead of inside it.
Json catalog_page_json(const store::catalog::CatalogPage& page) {
  Json items = Json::array();
  for (const store::catalog::CatalogItem& item : page.items)
    items.push_back(
        Json{{"item", item.object}, {"source", optional_json(item.source)}, {"active", item.active}});
  return Json{{"project_id", page.project_id},
              {"project_revision", page.project_revision},
              {"kind", store::catalog::catalog_kind_name(page.kind)},
              {"scope", store::catalog::catalog_scope_name(page.scope)},
              {"total", page.total},
              {"active_total", page.active_total},
              {"retired_total", page.retired_total},
              {"items", std::move(items)},
              {"has_more", page.has_more},
              {"next_cursor", nullptr}};
}

// The limit is checked before the store is asked for a page. A caller continues with the outer
// `next_cursor`; null there means that the scoped read gave none.
core::Result<Json> catalog_action(Scope& s) {
  KIV_TRY_ASSIGN(const CatalogOptions o, read_options<CatalogOptions>(s.request.args));
  KIV_TRY(check_limit(o.limit));
  KIV_TRY_ASSIGN(const scoped_read::ScopedCatalogPage page,
                 scoped_read::checked_object_catalog(s.scoped, o.kind, o.state, o.cursor, o.limit));
  return Json{{"page", catalog_page_json(page.page)}, {"next_cursor", optional_json(page.next_cursor)}};
}

// A work reference among the visible work items: none visible is denied, two are ambiguous.
core::Result<store::projection::ProjectedWorkItem> visible_work(Scope& s, const std::string& reference) {
  return scoped_read::deny_not_found(scoped_context::resolve_visible_work(s.scoped, reference));
}

// Works on a copy of `args`, since the request is const and the filter may have to be renamed
// before the strict record read. The answer repeats the truncation flag and revisions of the
// search, so a caller can tell a cut list from a full one.
core::Result<Json> search_action(Scope& s) {
  Json args = s.request.args;
  // The capabilities document names the status filter `state`; both names read.
  if (args.is_object() && args.contains("state")) {
    // `{"state": "active"}` is read as `{"status": "active"}`. When both names are given, neither
    // is preferred, even if their values agree: the call fails as a duplicate field.
    if (args.contains("status"))
      return core::fail(
          args::schema_mismatch(core::codec::at_member(core::codec::duplicate_field("status"), "args")));
    args["status"] = args["state"];
    args.erase("state");
  }
  KIV_TRY_ASSIGN(const runtime::search::SearchInput a, read_options<runtime::search::SearchInput>(args));
  KIV_TRY(check_limit(a.limit));
  store::search::SearchQuery query{
      .text = a.text,
      .kind = a.kind ? std::optional(normalize_search_kind(*a.kind)) : std::nullopt,
      .status = a.status,
      .work_item_key = std::nullopt,
      .limit = a.limit};
  // The reference is resolved within the scope first, and the query then filters by the external
  // key of the item found. A work item outside the scope therefore ends the call here and does not
  // become a search filter.
  if (a.work_item_key) {
    KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem work, visible_work(s, *a.work_item_key));
    query.work_item_key = work.record.meta.external_key;
  }
  KIV_TRY_ASSIGN(const store::search::SearchResult found,
                 store::search::search_documents(s.scoped.store, s.scoped.project_id, query, true));
  Json hits = Json::array();
  for (const store::search::SearchHit& hit : found.hits) hits.push_back(core::codec::to_json(hit));
  return Json{{"hits", std::move(hits)},
              {"truncated", found.truncated},
              {"project_revision", found.project_revision},
              {"index_policy_version", found.index_policy_version}};
}

// Gives an item the same three members as a work answer, with a null source where the row has
// none.
Json sourced_item(Json item, const std::optional<store::records::Source>& source, uint64_t revision) {
  return Json{{"item", std::move(item)}, {"source", optional_json(source)}, {"project_revision", revision}};
}

// How `reference` is read depends on the kind. Work and evidence references go to the scoped
// lookups as given, while the other kinds need a ULID. Each lookup goes through the scoped read,
// never directly to the store.
core::Result<Json> object_action(Scope& s) {
  KIV_TRY_ASSIGN(const ObjectOptions o, read_options<ObjectOptions>(s.request.args));
  if (o.kind == "work") {
    KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem row, visible_work(s, o.reference));
    return Json{{"item", core::codec::to_json(row.record)},
                {"source", core::codec::to_json(*row.source)},
                {"project_revision", row.project_revision}};
  }
  if (o.kind == "evidence") {
    KIV_TRY_ASSIGN(const store::evidence::VisibleEvidence row,
                   scoped_read::visible_evidence(s.scoped, o.reference));
    return sourced_item(core::codec::to_json(row.evidence), row.source, row.project_revision);
  }
  // The kind is checked before the reference is parsed, so each mistake gets its own message. Kind
  // "goal" with reference "C-1" is an unsupported kind; kind "session" with the same reference is
  // told that an ID is required.
  static constexpr std::array<std::string_view, 4> kById = {"session", "checkpoint", "artifact", "event"};
  if (std::ranges::find(kById, o.kind) == kById.end())
    return core::fail(core::Error::unsupported_op("unsupported scoped object kind"));
  // From here on the canonical spelling is used, so an ID typed in lower case finds the same
  // object.
  KIV_TRY_ASSIGN(const std::string id, parse_object_id(o.reference));
  if (o.kind == "session") {
    KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                   scoped_context::resolve_visible_session(s.scoped, id));
    return core::codec::to_json(session);
  }
  if (o.kind == "checkpoint") {
    KIV_TRY_ASSIGN(const store::sessions::CheckpointRecord checkpoint,
                   scoped_read::visible_checkpoint(s.scoped, id));
    return core::codec::to_json(checkpoint);
  }
  if (o.kind == "artifact") {
    KIV_TRY_ASSIGN(const store::artifacts::ArtifactRecord artifact,
                   scoped_read::visible_artifact(s.scoped, id));
    return runtime::artifact::artifact_json(artifact);
  }
  // "event" is the one kind of `kById` left at this point. A kind added to that list needs a
  // branch above, or it would be looked up as an event.
  KIV_TRY_ASSIGN(const store::events::EventRecord event, scoped_read::visible_event(s.scoped, id));
  return runtime::events::event_to_value(event);
}

// An absent limit stays empty in the options record and becomes 10 here, before the range check,
// so the default passes through the same check as a given value.
core::Result<Json> events_action(Scope& s) {
  KIV_TRY_ASSIGN(const EventOptions o, read_options<EventOptions>(s.request.args));
  const uint64_t limit = o.limit.value_or(kDefaultPageLimit);
  KIV_TRY(check_limit(limit));
  store::catalog::EventPageQuery query;
  query.after_revision = o.after_revision;
  query.limit = limit;
  KIV_TRY_ASSIGN(const scoped_read::ScopedEventPage page,
                 scoped_read::list_visible_events(s.scoped, std::move(query), o.cursor));
  Json events = Json::array();
  for (const store::events::EventRecord& event : page.page.events)
    events.push_back(runtime::events::event_to_value(event));
  // As in the catalogue answer, the inner cursor is a fixed null and the usable, scope-bound one
  // stands beside the page.
  Json inner{{"events", std::move(events)},
             {"next_cursor", nullptr},
             {"project_revision", page.page.project_revision}};
  return Json{{"page", std::move(inner)}, {"next_cursor", optional_json(page.next_cursor)}};
}

// Answers in one of two shapes. With a session selector it gives that session and its checkpoint;
// otherwise it gives a list of candidate sessions, narrowed to one work item if `work` is set.
// When both selectors are present the session branch wins, as it returns first.
core::Result<Json> recovery_action(Scope& s) {
  if (!s.request.args.empty()) return core::fail(core::Error::invalid_input("recovery takes selectors only"));
  if (s.request.session) {
    KIV_TRY_ASSIGN(const store::sessions::SessionRecord session,
                   scoped_context::resolve_visible_session(s.scoped, *s.request.session));
    // The checkpoint is looked up separately and may be null even though the session itself was
    // found.
    KIV_TRY_ASSIGN(const std::optional<store::sessions::CheckpointRecord> checkpoint,
                   scoped_context::session_with_visible_checkpoint(s.scoped, *s.request.session));
    return Json{{"session", core::codec::to_json(session)}, {"checkpoint", optional_json(checkpoint)}};
  }
  // Stays empty without a `work` selector. With one, the lookup takes the item's internal id, not
  // the external key that search filters by.
  std::optional<std::string> work_item_id;
  if (s.request.work) {
    KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem work, visible_work(s, *s.request.work));
    work_item_id = work.record.meta.id;
  }
  KIV_TRY_ASSIGN(const std::vector<store::sessions::SessionRecord> sessions,
                 scoped_read::list_visible_sessions_of_work(s.scoped, work_item_id));
  Json candidates = Json::array();
  for (const store::sessions::SessionRecord& session : sessions)
    candidates.push_back(core::codec::to_json(session));
  return Json{{"candidates", std::move(candidates)}};
}

// `complete` of the context's completeness when it says so; true otherwise.
bool context_ok(const Json& result) {
  // Only a boolean false counts as incomplete. `{"completeness": {"complete": false}}` gives
  // false; a missing member, or `complete` given as a string, gives true.
  if (!result.is_object()) return true;
  auto completeness = result.find("completeness");
  if (completeness == result.end() || !completeness->is_object()) return true;
  auto complete = completeness->find("complete");
  return complete == completeness->end() || !complete->is_boolean() || complete->get<bool>();
}

// Lists the catalog's record of each workstream in the grant, in the order of the grant's scopes.
// Workstreams that the catalog holds but the grant does not name are left out, so the list does
// not reveal that they exist.
core::Result<ToolResult> list_action(project::ReadContext& read, const std::filesystem::path& root,
                                     const core::workstream::ReadGrant& grant) {
  KIV_TRY_ASSIGN(const core::workstream::WorkstreamCatalog catalog,
                 boundary(store::workstream::read_workstream_catalog(read.snapshot, read.project.id)));
  Json workstreams = Json::array();
  for (const core::workstream::ScopeGrant& entry : grant.scopes) {
    // One scope that fails authorization fails the whole list; it is not skipped, so a caller
    // never takes a shortened list for the full one.
    KIV_TRY(core::workstream::authorize_scoped_read(grant, catalog, entry.workstream_id,
                                                    core::workstream::AccessKind::Read));
    // The grant's pinned version must be the catalog's; authorize checks it against the grant's entry.
    KIV_TRY_ASSIGN(const core::workstream::Workstream* found,
                   core::workstream::find_workstream(catalog, entry.workstream_id));
    workstreams.push_back(core::codec::to_json(*found));
  }
  // Comes after the last catalog read. If the sources moved in the meantime, the list already
  // built is dropped and the boundary error is returned.
  if (auto verified = project::verify_read_snapshot(read, root); !verified)
    return core::fail(boundary_unverified_error(verified.error()));
  return ToolResult::of_object(
      Json{{"ok", true}, {"read_only", true}, {"workstreams", std::move(workstreams)}});
}

// Settles the scope once from the selectors, runs the one action inside it, and wraps the result.
// Three checks then stand between the result and the caller, in this order: the sources have not
// moved, the content is reviewed, and no credentials are in it. A failure in one of them discards
// the finished answer.
core::Result<ToolResult> scoped_action(project::ReadContext& read, const std::filesystem::path& root,
                                       const core::workstream::ReadGrant& grant, const Request& request) {
  KIV_TRY_ASSIGN(scoped_read::ScopedRead scoped,
                 scoped_read::open_scoped_read_on_snapshot(read.snapshot, read.project.id, grant,
                                                           {.workstream = request.workstream,
                                                            .session = request.session,
                                                            .conversation = std::nullopt,
                                                            .work = request.work}));
  Scope s{read, scoped, request};
  const std::string& action = request.action;
  // The conditional evaluates only the arm it picks. The last arm has no test of its own: it
  // relies on run_workstream_tool having refused unknown names and answered "capabilities" and
  // "list" earlier.
  KIV_TRY_ASSIGN(Json result, action == "context"   ? context_action(s, root, grant)
                              : action == "catalog" ? catalog_action(s)
                              : action == "search"  ? search_action(s)
                              : action == "object"  ? object_action(s)
                              : action == "events"  ? events_action(s)
                                                    : recovery_action(s));
  // Must follow the action, since only then does it cover the whole time in which the action was
  // reading.
  if (auto verified = project::verify_read_snapshot(read, root); !verified)
    return core::fail(boundary_unverified_error(verified.error()));
  // Worked out before `result` is moved into the envelope. An incomplete context still returns its
  // full body, but with `ok` false and the tool result marked as an error.
  const bool ok = action == "context" ? context_ok(result) : true;
  Json envelope{{"ok", ok},
                {"read_only", true},
                {"protocol_version", kProtocolVersion},
                {"workstream", core::codec::to_json(scoped.workstream)},
                {"scope_binding", scoped.scope_digest},
                {"project_revision", scoped.project_revision},
                {"result", std::move(result)}};
  // The rendered packet was checked against the reviewed entities when it was compiled.
  Json reviewed = envelope;
  // Only the copy loses its rendered text. The caller still receives it in `envelope`.
  if (action == "context") {
    Json& work_context = reviewed["result"]["work_context"];
    if (work_context.is_object()) work_context.erase("rendered_context");
  }
  KIV_TRY(project::verify_reviewed_answer(read, reviewed));
  // Runs over the envelope itself, not the reduced copy, so the rendered text is searched for
  // credentials too.
  KIV_TRY(core::secrets::reject_credentials_in_value(envelope));
  return ToolResult::of_object(std::move(envelope), !ok);
}

}  // namespace

// Built from constants alone, which is why it can be answered without a grant or a store. The
// ranges are formatted from the constants that are also used for checking, so the limit reads
// "1..100, default 10" and follows a change to them.
Json capabilities_result() {
  const Json none = Json::object();
  const std::string budget = fmt::format("optional {}..{}, default {}", context::kMinTokenBudget,
                                         context::kMaxTokenBudget, context::kDefaultTokenBudget);
  const std::string limit =
      fmt::format("{}..{}, default {}", args::kMinListLimit, kMaxPageLimit, kDefaultPageLimit);
  // The values are descriptions for a reader and nothing here parses them. The option records and
  // the checks in the actions decide what is accepted, so a change there has to be repeated here
  // by hand.
  Json arguments{
      {"capabilities", none},
      {"list", none},
      {"context",
       {{"budget", budget},
        {"intent", "optional string"},
        {"checkpoint", "optional ID"},
        {"after_revision", "optional integer; exclusive with checkpoint"}}},
      {"catalog",
       {{"kind", "goal|plan|rule|work|decision|relation|artifact|evidence"},
        {"state", "active|retired|all, default active"},
        {"limit", limit},
        {"cursor", "scope-bound next_cursor, optional"}}},
      {"search",
       {{"text", "optional string"},
        {"kind", "optional kind"},
        {"state", "optional state"},
        {"work", "optional work key"},
        {"limit", limit}}},
      {"object",
       {{"kind", "work|session|checkpoint|artifact|evidence|event"},
        {"reference", "key or ID; artifact returns metadata only"}}},
      {"events",
       {{"after_revision", "optional integer"},
        {"limit", limit},
        {"cursor", "scope-bound next_cursor, optional"}}},
      {"recovery", none},
  };
  // Taken from `kActions`, so the published names are the ones that admission accepts.
  Json reads = Json::array();
  for (std::string_view action : kActions) reads.push_back(action);
  return Json{
      {"protocol", kProtocol},
      {"protocol_version", kProtocolVersion},
      {"reads", std::move(reads)},
      {"writes", Json::array()},
      {"artifact_content", false},
      {"team_postgres", false},
      {"filesystem_sandbox", false},
      {"cross_workstream_deliveries", false},
      {"legacy_tools", "rejected for workstream-enabled projects or scoped principals"},
      {"selection",
       "work/session binding, explicit workstream, or unique authorized workstream; selectors must agree"},
      {"recheck",
       "each request verifies source authority and operator-pinned grant version; operator credential/grant "
       "changes require a service restart"},
      {"arguments", std::move(arguments)},
  };
}

// The cause is dropped on purpose of the signature: the parameter is unnamed, and no detail of the
// failed step reaches the caller.
core::Error boundary_unverified_error(const core::Error&) {
  return core::Error::source_stale(std::string(kBoundaryUnverified));
}

// Asks the stored catalog first and the manifest second; either one is enough for true. The lambda
// gathers the errors of all steps in one result, so they can be sorted in one place below.
core::Result<bool> open_scoped_store(const std::filesystem::path& root) {
  auto enabled = [&]() -> core::Result<bool> {
    KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
    bool source_mode = false;
    {
      // The inner block ends the recorded read before the manifest is loaded; only the flag
      // outlives it.
      KIV_TRY_ASSIGN(runtime::RecordedRead read,
                     runtime::open_recorded_read(root, database, runtime::ReadHold::Plain));
      KIV_TRY_ASSIGN(source_mode, store::workstream::catalog_is_source_mode(read.store, read.project.id));
    }
    // Loaded even when the catalog has already said yes, so an unreadable manifest is an error and
    // not a true.
    KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
    return source_mode || std::ranges::any_of(manifest.sources, [](const source::manifest::SourceSpec& spec) {
             return spec.adapter == kWorkstreamAdapter;
           });
  };
  core::Result<bool> organised = enabled();
  // An older store is no boundary at stake: the call is answered as every read of it is.
  if (!organised && store::opening::is_older_schema_error(organised.error())) return organised;
  return boundary(std::move(organised));
}

// Refuses a value out of range and does not clamp it, so a caller asking for 101 is told so and
// does not get 100 entries without notice.
core::Status check_limit(uint64_t limit) {
  if (limit < args::kMinListLimit || limit > kMaxPageLimit)
    return core::fail(
        core::Error::invalid_input(fmt::format("limit must be {}..{}", args::kMinListLimit, kMaxPageLimit)));
  return {};
}

// The length is tested first, then the text. A work key such as "C-0001" fails on length; 26
// characters that are not a ULID fail on the second test. Lower case is accepted and returned in
// upper case.
core::Result<std::string> parse_object_id(std::string_view reference) {
  if (reference.size() != 26 || !core::ulid::check_ulid_text(reference))
    return core::fail(core::Error::invalid_input("this object requires an ID"));
  return core::ulid::canonical(reference);
}

// The tool's callers say "work" where the search query says "work_item". Other kinds pass through
// unchanged and are not checked here.
std::string normalize_search_kind(std::string kind) {
  return kind == "work" ? std::string("work_item") : std::move(kind);
}

// Refuses in a fixed order: the shape of the arguments, version and action, stray selectors, the
// missing grant, and only then anything that needs the store. A caller without a grant therefore
// learns nothing about the project, not even whether it can be opened.
core::Result<ToolResult> run_workstream_tool(const std::filesystem::path& root, const std::string& identity,
                                             const core::workstream::ReadGrant* grant, Json arguments) {
  KIV_TRY_ASSIGN(const Request request, args::read_tool_arguments<Request>(arguments));
  // The record takes any JSON value for `args`, so null or an array passes the read above and has
  // to be refused here. The later `empty()` tests and option reads count on a map.
  if (!request.args.is_object())
    return core::fail(args::schema_mismatch(
        core::codec::at_member(core::codec::invalid_type(request.args, "a map"), "args")));
  if (request.protocol_version != kProtocolVersion ||
      std::ranges::find(kActions, request.action) == kActions.end())
    return core::fail(core::Error::unsupported_op(std::string(kUnsupportedProtocol)));
  // An explicit null selector or an empty `args` map counts as not given.
  const bool described = request.action == "capabilities" || request.action == "list";
  if (described && (request.workstream || request.work || request.session || !request.args.empty()))
    return core::fail(core::Error::invalid_input(std::string(kNoSelectors)));
  if (request.action == "capabilities") return ToolResult::of_object(capabilities_result());

  if (!grant) return core::fail(denied());
  // Taken before the store is opened and held until the function returns, so it covers the
  // opening, the action and the final checks.
  auto permit = project::read_copy_gate().enter();
  KIV_TRY_ASSIGN(project::ReadContext read, boundary(project::open_store_for_read(root)));
  // Both sides must name the expected project: the store found at `root` and the grant. Checking
  // one alone would let a grant for one project be used on the store of another.
  if (read.project.id != identity || grant->project_id != identity) return core::fail(denied());
  // Asked of the same snapshot that the action will read, so the mode cannot change between this
  // test and the answer.
  KIV_TRY_ASSIGN(const bool source_mode,
                 boundary(store::workstream::catalog_is_source_mode(read.snapshot, read.project.id)));
  if (!source_mode)
    return core::fail(
        core::Error::unsupported_op("workstreams must be explicitly enabled by the project operator"));
  if (request.action == "list") return list_action(read, root, *grant);
  return scoped_action(read, root, *grant, request);
}

}  // namespace kiv::mcp::workstreams
