// Store calls of the command line alone: a search's refresh rebuilds the index in the store before the read.
#include "kiv/catalog/catalog_handlers.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/history_records.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/catalog/object_reads.hpp"
#include "store/search/search_query.hpp"

namespace kiv::cli::inline catalog {
namespace {

using core::Json;
using store::catalog::CatalogKind;

constexpr std::string_view kMoreMatches = "More matches exist; narrow the query or increase --limit.";

// The members an item of each kind shows, in catalog kind order.
constexpr std::string_view kTitled[] = {"id",    "revision", "external_key", "source_ref",
                                        "title", "status",   "raw_status"};
constexpr std::string_view kPlan[] = {"id",    "revision", "external_key", "source_ref",
                                      "title", "status",   "raw_status",   "kind"};
constexpr std::string_view kRule[] = {"id",   "revision", "external_key", "source_ref",
                                      "text", "severity", "unresolved"};
constexpr std::string_view kWork[] = {"id",       "revision",  "external_key", "source_ref",
                                      "title",    "status",    "raw_status",   "owner",
                                      "priority", "milestone", "next_action",  "blocker"};
constexpr std::string_view kDecision[] = {"id",     "revision",   "external_key", "source_ref", "title",
                                          "status", "raw_status", "decision",     "rationale"};
// Source, relation and artifact items have no external_key; id and revision are the only members
// common to all the lists.
constexpr std::string_view kSource[] = {"id",     "revision", "domain",      "role",     "locator",
                                        "format", "adapter",  "fingerprint", "freshness"};
constexpr std::string_view kRelation[] = {"id",       "revision", "source_ref", "from_kind", "from_key",
                                          "relation", "to_kind",  "to_key",     "required"};
constexpr std::string_view kArtifact[] = {"id",   "revision", "artifact_type",  "sha256",
                                          "size", "mime",     "source_event_id"};
constexpr std::string_view kEvidence[] = {
    "id",         "revision",     "external_key", "source_ref",  "evidence_type", "level",
    "source_sha", "work_item_id", "branch_id",    "verified_at", "summary"};

// The switch has no default, which lets a compiler warn when a new kind has no case. Evidence
// breaks out to the final return, so the function has a result on every path.
std::span<const std::string_view> item_members(CatalogKind kind) {
  switch (kind) {
    case CatalogKind::Goal:
      return kTitled;
    case CatalogKind::Plan:
      return kPlan;
    case CatalogKind::Rule:
      return kRule;
    case CatalogKind::Work:
      return kWork;
    case CatalogKind::Decision:
      return kDecision;
    case CatalogKind::Source:
      return kSource;
    case CatalogKind::Relation:
      return kRelation;
    case CatalogKind::Artifact:
      return kArtifact;
    case CatalogKind::Evidence:
      break;
  }
  return kEvidence;
}

// Members that may hold prose. catalog_item_json looks each one up in the finished item, so a name
// that a kind does not list is simply passed over. A new prose member has to be added here as well
// as to its kind's list to be screened.
constexpr std::string_view kFreeTexts[] = {"title",     "summary",     "text",   "decision",
                                           "rationale", "next_action", "blocker"};

// The hit's line of origin: a runtime record by id, a source-backed one by locator and revision.
std::string hit_source_line(const store::search::SearchHit& hit) {
  if (!hit.source_ref) return "  Source: runtime " + hit.id;
  // The freshness enum is encoded to JSON and read back as a string, which gives the same word
  // that JSON output uses. A source-backed hit without a recorded freshness prints "unknown".
  const std::string freshness =
      hit.source_freshness ? core::codec::to_json(*hit.source_freshness).get<std::string>() : "unknown";
  return fmt::format("  Source: {} r{} ({})", hit.source_ref->locator, hit.source_ref->source_revision,
                     freshness);
}

// Builds the plain text answer. Each hit adds three lines: kind, key and rank, then the screened
// title, then the origin; a rank of 0.5 prints as 0.500. Every line after the first brings its own
// leading newline, so the text ends without one.
std::string search_text(const store::search::SearchResult& result, uint64_t revision) {
  std::string text = fmt::format("Results: {}; revision: {}", result.hits.size(), revision);
  for (const store::search::SearchHit& hit : result.hits) {
    text += fmt::format("\n{} {} (rank {:.3f})\n  {}\n{}", hit.kind, hit.external_key, hit.rank,
                        screen_display_text(hit.title), hit_source_line(hit));
  }
  if (result.truncated) text += "\n" + std::string(kMoreMatches);
  return text;
}

// The kind or scope word as the catalog names it; the reader's "unknown variant" otherwise.
template <class Enum>
core::Result<Enum> catalog_word(const std::string& word) {
  // Wrapping the word in a JSON string hands the check to the codec's enum reader, so no second
  // list of accepted words has to be kept here.
  return core::codec::read<Enum>(Json(word));
}

// The projected kind of an object kind; none for a checkpoint.
std::optional<core::EntityKind> projected_entity_kind(ObjectKind kind) {
  // run_object_show passes the result on as the handler's kind, so an empty value there stands for
  // a request for a checkpoint.
  switch (kind) {
    case ObjectKind::Goal:
      return core::EntityKind::Goal;
    case ObjectKind::Plan:
      return core::EntityKind::Plan;
    case ObjectKind::Rule:
      return core::EntityKind::Rule;
    case ObjectKind::WorkItem:
      return core::EntityKind::WorkItem;
    case ObjectKind::Checkpoint:
      break;
  }
  return std::nullopt;
}

// Fills "object" for a checkpoint. The digest is screened with or without full; full only adds the
// receipt and the session delta as members beside "object", not inside it.
void add_checkpoint(const runtime::catalog::ShownCheckpoint& shown, bool full, Json& out) {
  const store::sessions::CheckpointRecord& checkpoint = shown.checkpoint;
  out["object"] = Json{{"context_hash", checkpoint.context_hash},
                       {"created_at", checkpoint.created_at},
                       {"digest", screen_display_text(checkpoint.digest)},
                       {"id", checkpoint.id},
                       {"project_revision", checkpoint.project_revision},
                       {"revision", checkpoint.revision},
                       {"session_id", checkpoint.session_id}};
  if (full) {
    out["checkpoint_save"] = shown.receipt;
    out["session_delta"] = record_or_null(shown.delta);
  }
}

// Fills "object" for a projected record. With full the stored record is copied whole and
// unchanged; without it a fixed selection is copied and its prose screened.
void add_projected(const runtime::catalog::ShownProjected& shown, bool full, Json& out) {
  const Json& record = shown.row.record;
  Json object = Json::object();
  if (full) {
    object = record;
  } else {
    // A key the record lacks is left out, not set to null as catalog_item_json does, so readers of
    // the short form must test for presence.
    for (const char* key : {"id", "external_key", "title", "revision", "status", "raw_status", "summary",
                            "text", "severity", "scope", "source_ref"}) {
      if (auto found = record.find(key); found != record.end()) object[key] = *found;
    }
    // Screening works on the copy, after the selection, and leaves the handler's record as it was.
    for (const char* key : {"title", "summary", "text"}) screen_member(object, key);
  }
  out["object"] = std::move(object);
}

}  // namespace

// Works in two passes: the kind's list decides the members, then prose is screened. A listed
// member the object lacks becomes null and an unlisted one is dropped, so all items of one kind
// have the same shape. A work item without a blocker shows "blocker": null.
Json catalog_item_json(CatalogKind kind, const store::catalog::CatalogItem& item) {
  Json out = Json::object();
  for (std::string_view key : item_members(kind)) {
    const std::string name(key);
    auto found = item.object.find(name);
    out[name] = found == item.object.end() ? Json(nullptr) : *found;
  }
  for (std::string_view key : kFreeTexts) {
    auto found = out.find(std::string(key));
    // The first pass may have left null here, and get_ref to a string throws on any other type, so
    // only strings go on to screening.
    if (found != out.end() && found->is_string()) {
      *found = screen_display_text(found->get_ref<const std::string&>());
    }
  }
  return out;
}

// Answers a search in a fixed order: check the query, bring the index up to date, read from the
// snapshot, verify the revision, print, and last report whether the source refresh completed.
core::Status run_search(Frame& frame, const SearchArgs& args,
                        runtime::operations::HandlerOf<runtime::operations::Operation::Search> handler) {
  // A query the search would refuse is refused before the index below is written.
  KIV_TRY(store::search::validate_search_query(runtime::search::search_query(args)));
  // The index is a cache bound to the revision: brought up to date in the
  // database before the read, it is rebuilt once per revision rather than
  // beside every read.
  auto update_index = [](store::opening::StoreHandle& live, const core::records::ProjectionSummary& refresh) {
    // This writes to the live store, not to the snapshot that the search then reads, so the
    // finished index stays in the database for later searches.
    return store::search::update_search_index(live, refresh.project_id);
  };
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, args.cached, update_index));
  KIV_TRY_ASSIGN(const runtime::search::SearchAnswer answer, handler(opened_read(read), args));
  // The search members are merged over the read's metadata; where both have a key, the search's
  // value wins.
  Json out = read_metadata_json(read);
  out.update(runtime::search::search_json(answer));
  // Checked once the answer is built and before it is printed, so a failed check returns without
  // any output.
  KIV_TRY(verify_snapshot_revision(read));
  // Printing comes before the freshness result: when the refresh did not complete, the user still
  // gets the hits and the command then returns the failure.
  KIV_TRY(emit_output(frame.out, out, search_text(answer.result, read.project.project_revision),
                      frame.globals.json));
  // A cached read never claims currentness; only a refresh that did not
  // complete makes the answer stale.
  return require_source_refresh(read);
}

// Checks cursor, limit, kind and scope, in that order, before the project is opened. A bad
// argument is therefore reported even when the project path does not exist, and causes no refresh.
core::Status run_object_list(
    Frame& frame, const ListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectList> handler) {
  std::optional<store::catalog::CatalogCursor> cursor;
  if (args.cursor) {
    KIV_TRY_ASSIGN(cursor, read_catalog_cursor(*args.cursor));
  }
  // Both ends are allowed: 1 and 200 pass, 0 and 201 are refused.
  if (args.limit < 1 || args.limit > 200) {
    return core::fail(core::Error::invalid_input("catalog limit must be 1..200"));
  }
  KIV_TRY_ASSIGN(const CatalogKind kind, catalog_word<CatalogKind>(args.kind));
  KIV_TRY_ASSIGN(const store::catalog::CatalogScope scope,
                 catalog_word<store::catalog::CatalogScope>(args.scope));
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, args.cached));
  // The cursor is moved into the request and must not be used after this call.
  KIV_TRY_ASSIGN(const store::catalog::CatalogPage page,
                 handler(opened_read(read),
                         {.kind = kind, .scope = scope, .cursor = std::move(cursor), .limit = args.limit}));
  // The totals count as current only if this read was not read-only, carried out a source refresh,
  // and that refresh completed its projection. The middle test also guards the dereference after
  // it. A --cached list reports false.
  const bool current = !read.read_only && read.source_refresh && read.source_refresh->projection_complete;
  Json items = Json::array();
  for (const store::catalog::CatalogItem& item : page.items) items.push_back(catalog_item_json(kind, item));
  Json out = read_metadata_json(read);
  out["project_id"] = page.project_id;
  // Kind and scope are echoed as the user's own words, which catalog_word has already accepted.
  out["kind"] = args.kind;
  out["scope"] = args.scope;
  out["total"] = page.total;
  out["active_total"] = page.active_total;
  out["retired_total"] = page.retired_total;
  out["total_basis"] = "retained_indexed_objects";
  out["total_is_current"] = current;
  out["items"] = std::move(items);
  out["has_more"] = page.has_more;
  // The cursor is given as a JSON value, not as a string; its compact text is what a caller passes
  // back with --cursor. Null marks the last page.
  out["next_cursor"] = page.next_cursor ? core::codec::to_json(*page.next_cursor) : Json(nullptr);
  out["content_included"] = false;
  KIV_TRY(verify_snapshot_revision(read));
  // The text form is a summary line followed by the whole answer, so it can only be built once
  // every member of out is set. page.items still has its size here because only the JSON array was
  // moved.
  const std::string text = fmt::format("{} {} objects ({} returned); current={}\n{}", args.kind, args.scope,
                                       page.items.size(), current, core::json::pretty(out));
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_object_show(
    Frame& frame, const ObjectShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectShow> handler) {
  // A checkpoint is read as held, without a source refresh, even when --cached is absent.
  const bool refresh = !args.cached && args.kind != ObjectKind::Checkpoint;
  KIV_TRY_ASSIGN(ProjectRead read, refresh ? open_refreshed_snapshot(frame.globals.project)
                                           : open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const auto shown, handler(opened_read(read), {.kind = projected_entity_kind(args.kind),
                                                               .reference = args.reference,
                                                               .full = args.full,
                                                               .entity_revision = args.entity_revision,
                                                               .max_bytes = args.max_bytes}));
  Json out = read_envelope_json(read, read.project.project_revision);
  // The handler's variant decides the shape, not args.kind. The other branch uses std::get, which
  // throws if the variant holds anything but a projected record.
  if (const auto* checkpoint = std::get_if<runtime::catalog::ShownCheckpoint>(&shown)) {
    add_checkpoint(*checkpoint, args.full, out);
  } else {
    add_projected(std::get<runtime::catalog::ShownProjected>(shown), args.full, out);
  }
  out["content_included"] = args.full;
  KIV_TRY(verify_snapshot_revision(read));
  // Text output prints "object" alone, so both branches above must set it. The envelope, the
  // receipt and the session delta appear only with --json.
  return emit_output(frame.out, out, core::json::pretty(out["object"]), frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
