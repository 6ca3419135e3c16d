/*
 * Replaces a project's stored catalog with the one a source declares, or decides whether a source
 * without a declaration may be accepted. The replacement reads the catalog's mode and bound
 * source, runs all of check_declaration, and only then lets write_declaration change rows. No
 * transaction is opened here, so the checks hold for the writes only if the caller keeps both in
 * one. Ownership revisions tie the two halves together: a move names the revision it expects, and
 * a write that changes the owner raises it.
 */
#include "store/workstream/catalog_replacement.hpp"

#include <map>

#include "core/codec/record.hpp"
#include "core/ledger.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/workstream/catalog_reads.hpp"
#include "store/workstream/work_ownership.hpp"

namespace kiv::store::workstream {

namespace {

constexpr std::string_view kLedgerAdapter = "yaml-workstream-ledger-v1";

// An empty source_id means no source is bound yet, so a declaring source may claim the catalog;
// once set, only that source may replace it.
struct CatalogState {
  std::string mode;
  std::optional<std::string> source_id;
};

core::Result<CatalogState> catalog_state(sqlite::Connection& connection, const std::string& project_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT mode,source_id FROM workstream_catalogs WHERE project_id=?1", project_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::not_found("workstream catalog"));
  CatalogState state;
  KIV_TRY_ASSIGN(state.mode, row.get<std::string>(0));
  KIV_TRY_ASSIGN(state.source_id, row.get<std::optional<std::string>>(1));
  return state;
}

struct ActiveWork {
  std::string id;
  std::string source_id;
};

core::Result<std::vector<ActiveWork>> active_work(sqlite::Connection& connection,
                                                  const std::string& project_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      connection.query("SELECT id,source_id FROM work_items WHERE project_id=?1 AND active=1 ORDER BY id",
                       project_id));
  std::vector<ActiveWork> list;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    ActiveWork work;
    KIV_TRY_ASSIGN(work.id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(work.source_id, rows.get<std::string>(1));
    list.push_back(std::move(work));
  }
  return list;
}

// The checks of a declared catalog, in order; nothing is written here.
core::Status check_declaration(sqlite::Connection& connection, const records::Source& source,
                               const CatalogState& state, const WorkstreamProjection& projection,
                               const std::vector<WorkstreamMove>& moves) {
  const std::string& project_id = source.project_id;
  const WorkstreamCatalog& candidate = projection.catalog;
  if (source.adapter != kLedgerAdapter || source.domain != "ledger" || source.role != "primary") {
    return core::fail(
        core::Error::source_conflict("workstream definitions require a primary versioned workstream ledger"));
  }
  if (candidate.project_id != project_id || (state.source_id && *state.source_id != source.id)) {
    return core::fail(
        core::Error::source_conflict("workstream catalog belongs to a different project or source"));
  }
  // Loads the active work of the whole project, not just of this source, so a single item from
  // another source refuses the declaration. The ids come from the work_items table as it stands at
  // this call, not from the projection.
  KIV_TRY_ASSIGN(std::vector<ActiveWork> work, active_work(connection, project_id));
  std::vector<std::string> declared;
  for (const ActiveWork& w : work) {
    if (w.source_id != source.id) {
      return core::fail(core::Error::source_conflict(
          "this adapter requires one complete authoritative ledger; partition activation is not supported"));
    }
    declared.push_back(w.id);
  }
  KIV_TRY(core::workstream::validate_workstream_ownership(candidate, declared, projection.ownership));

  KIV_TRY_ASSIGN(WorkstreamCatalog current, load_workstream_catalog(connection, project_id));
  // Only a source-mode catalog protects its identities: each active workstream must reappear by id
  // in the candidate. Legacy workstreams may be dropped.
  if (state.mode == "source") {
    for (const Workstream& kept : current.workstreams) {
      if (!core::workstream::find_workstream(candidate, kept.id)) {
        return core::fail(
            core::Error::source_conflict("archive a workstream instead of deleting its retained identity"));
      }
    }
  }
  for (const Workstream& w : candidate.workstreams) {
    for (const std::string& goal : w.goal_keys) {
      // Goals of the declaring source count whatever its freshness (s.id=?3); goals of other
      // sources count only while those are fresh.
      KIV_TRY_ASSIGN(
          bool declared_goal,
          connection.query_value<bool>(
              "SELECT EXISTS(SELECT 1 FROM goals g JOIN sources s ON s.project_id=g.project_id AND "
              "s.id=g.source_id\n"
              "WHERE g.project_id=?1 AND g.external_key=?2 AND g.active=1 AND s.active=1 AND (s.id=?3 OR "
              "s.freshness='fresh'))",
              project_id, goal, source.id));
      if (!declared_goal)
        return core::fail(core::Error::source_conflict("workstream references an undeclared goal"));
    }
    if (auto same = core::workstream::find_workstream(current, w.id)) {
      KIV_TRY(core::workstream::check_catalog_replacement(w, **same));
    }
    // Unlike the loaded catalog, this lookup also sees inactive rows and matches by external key.
    // A retired workstream that returns, or a new id that reuses an old key, is thus held against
    // the stored definition.
    KIV_TRY_ASSIGN(
        std::optional<std::string> stored,
        connection.query_optional_value<std::string>(
            "SELECT payload_json FROM workstreams WHERE project_id=?1 AND (id=?2 OR external_key=?3)",
            project_id, w.id, w.external_key));
    if (stored) {
      KIV_TRY_ASSIGN(Workstream previous, core::codec::read_text<Workstream>(*stored));
      KIV_TRY(core::workstream::check_catalog_replacement(w, previous));
    }
  }

  // Moves by work item; each is erased once its ownership entry is met. The pointers refer into
  // moves, which outlives the map.
  std::map<std::string, const WorkstreamMove*> pending;
  for (const WorkstreamMove& move : moves) {
    // Ownership rows written below start at revision 1, so 0 is no usable expectation. The emplace
    // comes last and fails on a second move for the same work item.
    if (move.from == move.to || move.expected_ownership_revision == 0 ||
        !pending.emplace(move.work_item_id, &move).second) {
      return core::fail(
          core::Error::invalid_input("moves require unique work, distinct scopes and an ownership revision"));
    }
  }
  for (const WorkstreamOwnership& entry : projection.ownership) {
    std::optional<WorkOwnership> owner;
    {
      // A SourceConflict is taken to mean that the work has no owner yet and leaves owner empty;
      // other errors end the check.
      auto found = work_ownership(connection, project_id, entry.work_item_id);
      if (found) {
        owner = std::move(*found);
      } else if (found.error().kind != core::ErrorKind::SourceConflict) {
        return core::fail(std::move(found.error()));
      }
    }
    const WorkstreamMove* move = nullptr;
    if (auto it = pending.find(entry.work_item_id); it != pending.end()) {
      move = it->second;
      pending.erase(it);
    }
    if (move) {
      if (!owner)
        return core::fail(core::Error::source_conflict("cannot move work without existing ownership"));
      // Move, stored row and projection must agree. A move from A to B expecting revision 3 passes
      // only if the row says A at 3 and the projection says B. After the write the row says B at
      // 4, so repeating the move is refused.
      if (move->from != owner->workstream_id ||
          static_cast<uint64_t>(owner->revision) != move->expected_ownership_revision ||
          entry.workstream_id != move->to) {
        return core::fail(core::Error::source_conflict(
            "move no longer matches the reviewed source and ownership revision"));
      }
      // The target is looked up in the candidate, so work can move to a workstream that this same
      // declaration introduces.
      KIV_TRY_ASSIGN(const Workstream* target, core::workstream::find_workstream(candidate, move->to));
      if (target->state != WorkstreamState::Active)
        return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::Inactive));
      KIV_TRY(check_work_movable(connection, project_id, entry.work_item_id));
      continue;
    }
    if (!owner || owner->workstream_id == entry.workstream_id) continue;
    // Starts as true so that, outside legacy mode, a changed owner without a move is refused
    // outright.
    bool history = true;
    if (state.mode == "legacy") {
      // In legacy mode the owner may change freely until a session, evidence or event refers to
      // the work. The unary plus keeps SQLite from using an index on project_id for that term.
      KIV_TRY_ASSIGN(history,
                     connection.query_value<bool>(
                         "SELECT EXISTS(SELECT 1 FROM sessions WHERE project_id=?1 AND work_item_id=?2)\n"
                         "OR EXISTS(SELECT 1 FROM evidence WHERE project_id=?1 AND work_item_id=?2)\n"
                         "OR EXISTS(SELECT 1 FROM events WHERE +project_id=?1 AND work_item_id=?2)",
                         project_id, entry.work_item_id));
    }
    if (history) {
      return core::fail(core::Error::source_conflict(
          "changing existing work ownership requires an explicit runtime migration"));
    }
  }
  // Whatever is left names work for which the projection has no ownership entry.
  if (!pending.empty()) {
    return core::fail(
        core::Error::source_conflict("move set contains work absent from the candidate ownership"));
  }
  return {};
}

core::Status write_declaration(sqlite::Connection& connection, const records::Source& source,
                               const std::string& fingerprint, const WorkstreamProjection& projection) {
  const std::string& project_id = source.project_id;
  core::SourceRef ref;
  ref.source_id = source.id;
  ref.locator = source.locator;
  // Records the revision after the current one: with source.revision at 4 the reference says 5.
  // The source row must then reach 5 with this same fingerprint, or check_workstream_authority
  // reports the catalog as stale.
  ref.source_revision = source.revision + 1;
  ref.source_fingerprint = fingerprint;
  ref.pointer = "/workstreams";
  // A plain UPDATE, which would change nothing without a catalog row; catalog_state has already
  // failed in that case.
  KIV_TRY(connection.execute(
      "UPDATE workstream_catalogs SET "
      "mode='source',legacy_default=?2,source_id=?3,source_ref_json=?4,revision=revision+1 WHERE "
      "project_id=?1",
      project_id, projection.catalog.legacy_default, source.id, core::codec::to_text(ref)));
  // Must precede the upserts, which switch the declared workstreams back on. Those left out stay
  // as inactive rows with their payload, which later declarations are checked against.
  KIV_TRY(connection.execute("UPDATE workstreams SET active=0 WHERE project_id=?1", project_id));
  for (const Workstream& w : projection.catalog.workstreams) {
    // For a known id only active and payload_json are rewritten; the external_key column keeps its
    // first value.
    KIV_TRY(connection.execute(
        "INSERT INTO workstreams(project_id,id,external_key,active,payload_json) VALUES(?1,?2,?3,1,?4)\n"
        "ON CONFLICT(project_id,id) DO UPDATE SET active=1,payload_json=excluded.payload_json",
        project_id, w.id, w.external_key, core::codec::to_text(w)));
  }
  for (const WorkstreamOwnership& entry : projection.ownership) {
    // The CASE compares against the owner before the update. A row at A with revision 3 stays at 3
    // when A is declared again and becomes 4 when B is; new work starts at 1.
    KIV_TRY(connection.execute(
        "INSERT INTO workstream_ownership(project_id,work_item_id,workstream_id,revision) "
        "VALUES(?1,?2,?3,1)\n"
        "ON CONFLICT(project_id,work_item_id) DO UPDATE SET workstream_id=excluded.workstream_id,\n"
        "revision=CASE WHEN workstream_ownership.workstream_id=excluded.workstream_id THEN "
        "workstream_ownership.revision ELSE workstream_ownership.revision+1 END",
        project_id, entry.work_item_id, entry.workstream_id));
  }
  return {};
}

}  // namespace

core::Status replace_workstream_catalog(sqlite::Connection& connection, const records::Source& source,
                                        const std::string& fingerprint,
                                        const std::optional<WorkstreamProjection>& projection,
                                        const std::vector<WorkstreamMove>& moves) {
  // Comes before catalog_state, which returns NotFound for a project without a catalog row.
  KIV_TRY(schema::create_legacy_catalog_for_source(connection, source.project_id, source.id));
  KIV_TRY_ASSIGN(CatalogState state, catalog_state(connection, source.project_id));
  // Without a projection this function writes no declaration and only decides whether the source
  // is acceptable.
  if (!projection) {
    if (!moves.empty()) {
      return core::fail(
          core::Error::invalid_input("workstream moves require a complete workstream projection"));
    }
    // An empty source_id compares unequal to any id, so an unbound catalog passes this test.
    if (state.source_id == source.id) {
      return core::fail(
          core::Error::source_conflict("the authoritative ledger cannot drop its workstream declaration"));
    }
    if (state.mode != "source") return {};
    // Another source may still be stored beside a source-mode catalog, but not while any active
    // work in the project lacks an ownership row.
    KIV_TRY_ASSIGN(
        bool unowned,
        connection.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM work_items w LEFT JOIN workstream_ownership o\n"
            "ON o.project_id=w.project_id AND o.work_item_id=w.id WHERE w.project_id=?1 AND w.active=1 AND "
            "o.work_item_id IS NULL)",
            source.project_id));
    if (unowned)
      return core::fail(
          core::Error::source_conflict("new work requires an authoritative workstream binding"));
    return {};
  }
  KIV_TRY(check_declaration(connection, source, state, *projection, moves));
  return write_declaration(connection, source, fingerprint, *projection);
}

core::Status replace_workstream_catalog(sqlite::Connection& connection, const records::Source& source,
                                        const std::string& fingerprint,
                                        const std::optional<core::Json>& declaration) {
  std::optional<WorkstreamProjection> projection;
  // An absent declaration leaves projection empty and takes the path without a declaration. No
  // moves are passed from here, so existing work can change owner only under a legacy catalog and
  // without history.
  if (declaration) {
    KIV_TRY_ASSIGN(projection, core::codec::read<WorkstreamProjection>(*declaration));
  }
  return replace_workstream_catalog(connection, source, fingerprint, projection, {});
}

}  // namespace kiv::store::workstream
