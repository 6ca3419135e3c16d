/*
 * Decides whether a project's recorded root was left behind or still holds its own store, words
 * the refusal that follows, and rewrites the store for a new root. The rebind checks the reason,
 * the recorded root and its standing first, then makes its updates in one lambda run by
 * run_write_transaction. Inside the lambda the order matters: open proposals and record pins
 * depend on the sources' old revisions and locators, so both are handled before the UPDATE that
 * changes them. The event payload is filled last, since it carries the count of moved sources.
 */
#include "store/sources/root_rebinding.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>

#include "core/event_payload/payloads.hpp"
#include "core/text.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/projected_kind.hpp"
#include "store/sources/proposal_binding.hpp"
#include "store/sources/row_pinning.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::sources {
namespace {

namespace fs = std::filesystem;

// Whether the store at `database` records `recorded` at its root.
bool store_records_project(const fs::path& database, const ProjectRecord& recorded) {
  auto other = opening::open_for_read(database);
  if (!other) return true;  // unreadable: not proven moved
  auto found = find_project_by_id(*other, recorded.id);
  // Only NotFound proves the project absent; another error counts as recorded, which keeps the
  // rebind refused.
  if (!found) return found.error().kind != core::ErrorKind::NotFound;
  // A store that came along with a copied folder can know the project under a different root; that
  // does not make this folder live.
  return found->root == recorded.root;
}

// Moves the external keys of one table's records from below the old root's
// URL to the same place below the new one, in the column and in the payload,
// unless a record of the new key is there already.
const std::string& rebind_keys_sql(ProjectedKind kind) {
  static const std::array<std::string, kProjectedKinds.size()> kSql = [] {
    std::array<std::string, kProjectedKinds.size()> out;
    for (ProjectedKind k : kProjectedKinds)
      out[static_cast<size_t>(k)] = fmt::format(
          "UPDATE {0} SET external_key=?3 || substr(external_key, length(?2) + 1), "
          "payload_json=CASE WHEN json_extract(payload_json, '$.external_key')=external_key "
          "THEN json_set(payload_json, '$.external_key', ?3 || substr(external_key, length(?2) + 1)) "
          "ELSE payload_json END "
          "WHERE project_id=?1 AND substr(external_key, 1, length(?2))=?2 AND NOT EXISTS("
          "SELECT 1 FROM {0} taken WHERE taken.project_id=?1 "
          "AND taken.external_key=?3 || substr({0}.external_key, length(?2) + 1))",
          kind_table(k));
    return out;
  }();
  return kSql[static_cast<size_t>(kind)];
}

}  // namespace

RecordedRootStanding recorded_root_standing(const ProjectRecord& recorded) {
  std::error_code ec;
  const fs::path root(recorded.root);
  if (!fs::is_directory(root, ec)) return RecordedRootStanding::Moved;
  const fs::path database = root / ".kiv" / "state.db";
  // symlink_status does not follow a link, so a state.db that is a dangling link counts as present
  // and goes on to the open, whose failure means Live.
  if (!fs::exists(fs::symlink_status(database, ec))) return RecordedRootStanding::Moved;
  return store_records_project(database, recorded) ? RecordedRootStanding::Live : RecordedRootStanding::Moved;
}

core::Result<std::optional<ProjectRecord>> find_project_of_key_elsewhere(opening::StoreHandle& store,
                                                                         std::string_view external_key,
                                                                         std::string_view canonical_root) {
  // The root<>?2 test leaves out a row already recorded for this root; finding no other row gives
  // an empty optional, not an error.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM projects WHERE external_key=?1 AND root<>?2", project_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 store.connection.query(kSelect, std::string(external_key), std::string(canonical_root)));
  return project_row().read_first(row);
}

// The command carries the revision held in `recorded`, so it fits only the project revision at
// which that record was read.
std::string rebind_root_command(const ProjectRecord& recorded) {
  return fmt::format("kiv doctor repair rebind-root --id {} --expected-revision {} --reason \"folder moved\"",
                     recorded.id, recorded.project_revision);
}

// Both standings share one head, which holds kRecordedElsewhereWords; is_recorded_elsewhere relies
// on that.
std::string recorded_elsewhere_text(const ProjectRecord& recorded, RecordedRootStanding standing,
                                    std::string_view canonical_root) {
  const std::string head = fmt::format("project key {} is recorded for root {}{}{}", recorded.external_key,
                                       recorded.root, kRecordedElsewhereWords, canonical_root);
  if (standing == RecordedRootStanding::Live)
    return fmt::format(
        "{}{}, so this store is a copy that belongs to it: work in {}, or give this folder a store of "
        "its own (move .kiv/state.db aside, then run kiv init --accept)",
        head, kLiveCopyWords, recorded.root);
  return fmt::format(
      "{}; that folder no longer holds this project, so the project folder was moved or renamed: run {} "
      "to rebind this store to this root",
      head, rebind_root_command(recorded));
}

// Other failures share the Storage kind, so the text is searched as well; a head worded without
// the constant would make this answer false.
bool is_recorded_elsewhere(const core::Error& error) {
  return error.kind == core::ErrorKind::Storage &&
         error.text.find(kRecordedElsewhereWords) != std::string::npos;
}

core::Result<RootRebinding> rebind_project_root(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const RootRebind& rebind,
                                                std::string_view reason) {
  // Trimming comes before the check, so a reason of blanks is refused and one with outer spaces is
  // recorded without them.
  const std::string trimmed(core::text::trim(reason));
  if (trimmed.empty()) return core::fail(core::Error::invalid_input("rebind reason must not be empty"));
  KIV_TRY_ASSIGN(const ProjectRecord recorded, find_project_by_id(store, project_id));
  if (recorded.root == rebind.to_root)
    return core::fail(core::Error::invalid_transition(
        fmt::format("project {} is already recorded for this root {}; there is nothing to rebind", project_id,
                    rebind.to_root)));
  // The standing is read from the file system and perhaps from another store, so it is settled
  // before the write transaction starts.
  if (recorded_root_standing(recorded) == RecordedRootStanding::Live)
    return core::fail(core::Error::invalid_transition(
        recorded_elsewhere_text(recorded, RecordedRootStanding::Live, rebind.to_root)));

  RootRebinding result{.from_root = recorded.root, .to_root = rebind.to_root};
  events::NewEvent event = events::new_event("project.root_rebound", "Project root rebound after a move");
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) -> core::Status {
    // `recorded` was read before the transaction, so the root is read again: a rebind that got in
    // between ends in a conflict instead of being overwritten.
    KIV_TRY_ASSIGN(const std::string root,
                   c.query_value<std::string>("SELECT root FROM projects WHERE id=?1", project_id));
    if (root != recorded.root)
      return core::fail(core::Error::mutation_conflict("project root changed during the rebind"));
    // Looked up before the UPDATE, so that the error can name the project that holds the root.
    KIV_TRY_ASSIGN(const std::optional<std::string> taken,
                   c.query_optional_value<std::string>("SELECT id FROM projects WHERE root=?1 AND id<>?2",
                                                       rebind.to_root, project_id));
    if (taken)
      return core::fail(core::Error::source_conflict(
          fmt::format("root {} already belongs to project {} of this store", rebind.to_root, *taken)));
    KIV_TRY(c.execute("UPDATE projects SET root=?1 WHERE id=?2", rebind.to_root, project_id));
    // Before the sources move: an open proposal follows its source, bound as it was.
    KIV_TRY(move_open_proposals(c, project_id, rebind.from_url_prefix, rebind.to_url_prefix));
    // Their records keep naming the revision they were projected at.
    {
      static const std::string kMoving =
          fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND substr(locator, 1, length(?2))=?2",
                      source_row().select_list());
      // The rows are all read before the first pin, each with the revision its source has now. A
      // source at 4 pins its unpinned records to 4 and then goes to 5; pinned after the UPDATE,
      // they would name 5, a revision they were not projected at.
      KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kMoving, project_id, rebind.from_url_prefix));
      KIV_TRY_ASSIGN(const std::vector<Source> moving, source_row().read_all(rows));
      for (const Source& source : moving) KIV_TRY(pin_source_rows(c, source));
    }
    // Every row, retired ones too, so that no two rows of one (domain, locator) can meet later.
    KIV_TRY_ASSIGN(const int64_t moved,
                   c.execute("UPDATE sources SET locator=?3 || substr(locator, length(?2) + 1), "
                             "freshness='stale', revision=revision+1 "
                             "WHERE project_id=?1 AND substr(locator, 1, length(?2))=?2",
                             project_id, rebind.from_url_prefix, rebind.to_url_prefix));
    // The count covers every row changed, retired ones included, and goes into both the result and
    // the event.
    result.rebound_sources = static_cast<uint64_t>(moved);
    // A record keyed by its source's locator (a decision without an id of its own, a section of a
    // document without a key prefix) keeps its key's place, and so its id, when its source moves.
    for (ProjectedKind kind : kProjectedKinds)
      KIV_TRY(c.execute(rebind_keys_sql(kind), project_id, rebind.from_url_prefix, rebind.to_url_prefix));
    KIV_TRY_ASSIGN(e.payload, core::event_payload::typed_payload(
                                  e.event_type, core::event_payload::ProjectRootRebound{
                                                    .from_root = recorded.root,
                                                    .to_root = rebind.to_root,
                                                    .rebound_sources = result.rebound_sources,
                                                    .reason = trimmed}));
    return {};
  };
  // `inner` holds references to `result`, `recorded` and `trimmed`, which all outlive this call.
  // On an error the partly filled `result` is dropped.
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(store, project_id, expected_revision,
                                                             std::move(event), inner));
  result.project_revision = written.event.project_revision;
  result.event = std::move(written.event);
  return result;
}

}  // namespace kiv::store::sources
