// A projection compares each record with the row its source projected before
// and writes whole only what changed. Its twin here writes every record whole,
// as the projection always did; both project the same parsed catalogs of real
// sources, edit after edit, into two copies of one store, which must then hold
// the same rows and the same events.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/content_review/source_review.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/source_projection.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sources/row_pinning.hpp"
#include "store/sources/source_changes.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"
#include "store/workstream/catalog_replacement.hpp"

namespace kiv::source::indexer {
namespace {

namespace fs = std::filesystem;
using store::opening::StoreHandle;
using store::records::Source;

// An absent member reads as null. The null is static because the function returns a reference,
// which must stay valid after the call.
const core::Json& summary_member(const core::Json& object, const char* name) {
  static const core::Json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// Every record written whole: the source's rows first given the revision and
// fingerprint they name (so that those it no longer declares keep them), the
// upsert of each record, the kind's rows it no longer names deactivated by one
// statement, the edges likewise (each following its source), the change list
// taken from the rows before and after.
core::Status write_every_record(store::sqlite::Connection& c, Source& row, const std::string& fingerprint,
                                const core::Json& summary, store::events::NewEvent& event) {
  // The row is read again through this transaction's connection and assigned to the caller's
  // variable, so the steps below work from the stored state and not from the copy made before the
  // transaction began.
  KIV_TRY_ASSIGN(row, store::sources::load_active_source_row(c, row));
  KIV_TRY(store::content_review::replace_source_review(c, row, fingerprint, summary, std::nullopt));
  // Both halves of the event's "before" side, the source state and its projected rows, have to be
  // taken ahead of the first upsert. Taken later, they would already hold new values and the diff
  // at the end would miss changes.
  const store::sources::SourceState before = store::records::source_state(row, true);
  KIV_TRY_ASSIGN(auto before_rows, store::sources::collect_projection_changes(c, row));
  // Pinning has to come before the source's revision is raised. A row that merely follows its
  // source would otherwise appear to come from the new revision, even when the new catalog no
  // longer declares it.
  KIV_TRY(store::sources::pin_source_rows(c, row));
  for (store::sources::ProjectedKind kind : store::sources::kProjectedKinds) {
    const std::string table(store::sources::kind_table(kind));
    std::set<std::string> keys;
    for (const core::Json& record : summary_member(summary, table.c_str())) {
      keys.insert(summary_member(record, "external_key").get<std::string>());
      KIV_TRY(store::projection::upsert_projected_objects(c, kind, row, fingerprint, record));
    }
    // The set has dropped duplicates and sorted the keys. With no keys the array is [], NOT IN
    // then holds for every row, and all active rows of this kind for the source are deactivated,
    // as happens when a ledger loses its last item.
    core::Json declared = core::Json::array();
    for (const std::string& key : keys) declared.push_back(key);
    KIV_TRY(c.execute(fmt::format("UPDATE {} SET active=0 WHERE project_id=?1 AND source_id=?2 AND active=1 "
                                  "AND external_key NOT IN (SELECT value FROM json_each(?3))",
                                  table),
                      row.project_id, row.id, core::json::compact(declared)));
  }
  core::Json ids = core::Json::array();
  // Each edge is copied by value because its source_ref is rewritten in place before storing,
  // while the summary itself is const.
  for (core::Json edge : summary_member(summary, "edges")) {
    store::records::make_stored_provenance(edge["source_ref"]);
    // An edge is identified by project, source, both ends and relation. A new one starts at
    // revision 1. An existing one keeps its revision only if it was active with the same required
    // value; otherwise it goes up by one, so an inactive edge at revision 3 comes back at 4, even
    // if nothing else about it differs.
    KIV_TRY_ASSIGN(
        std::optional<std::string> id,
        c.query_optional_value<std::string>(
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision,active) VALUES(json_extract(?1,'$.id'),?2,"
            "json_extract(?1,'$.from_kind'),json_extract(?1,'$.from_key'),json_extract(?1,'$.relation'),"
            "json_extract(?1,'$.to_kind'),json_extract(?1,'$.to_key'),json_extract(?1,'$.required'),?3,"
            "json_extract(?1,'$.source_ref'),?4,1,1) ON CONFLICT(project_id,source_id,from_kind,from_key,"
            "relation,to_kind,to_key) DO UPDATE SET required=excluded.required,"
            "source_ref_json=excluded.source_ref_json,source_revision=excluded.source_revision,"
            "revision=CASE WHEN edges.active=1 AND edges.required=excluded.required THEN edges.revision ELSE "
            "edges.revision+1 END,active=1 RETURNING id",
            core::json::compact(edge), row.project_id, row.id,
            static_cast<int64_t>(store::records::kFollowsSource)));
    // RETURNING gives the id of the row actually stored. On a conflict that is the existing row's
    // id, not the one the catalog proposed, and the deactivation below compares against stored
    // ids. The upsert always inserts or updates, so there is a value to dereference.
    ids.push_back(*id);
  }
  // This runs once all edges are upserted, since the list must hold every id that stays active; an
  // edge missing from it would be switched off.
  KIV_TRY(
      c.execute("UPDATE edges SET active=0 WHERE project_id=?1 AND source_id=?2 AND active=1 AND id NOT IN "
                "(SELECT value FROM json_each(?3))",
                row.project_id, row.id, core::json::compact(ids)));
  KIV_TRY(store::workstream::replace_workstream_catalog(c, row, fingerprint, std::nullopt));
  KIV_TRY(c.execute("UPDATE sources SET revision=revision+1,fingerprint=?1,freshness='fresh' WHERE id=?2",
                    fingerprint, row.id));
  // The in-memory row repeats what the UPDATE just stored. The collection of the rows afterwards
  // and the event's "after" state are both built from this variable, so without these assignments
  // they would describe the old revision and fingerprint.
  row.revision += 1;
  row.fingerprint = fingerprint;
  row.freshness = core::SourceFreshness::Fresh;
  KIV_TRY_ASSIGN(auto after_rows, store::sources::collect_projection_changes(c, row));
  core::Json changes = core::Json::array();
  for (const auto& change : store::sources::diff_projection_changes(before_rows, after_rows))
    changes.push_back(store::sources::serialize_projection_change(change));
  // The payload is completed inside the transaction, through the event reference it passes in,
  // because the change list exists only once the rows are written.
  event.payload["change_schema"] = 1;
  event.payload["before"] = core::codec::to_json(before);
  event.payload["after"] = core::codec::to_json(store::records::source_state(row, true));
  event.payload["changes"] = std::move(changes);
  return {};
}

// Counterpart of project_source for the twin store: it marks the source stale, then writes
// everything in one transaction with a "source.projected" event. The given source may have been
// read from the other store, as long as both stores hold the same ids.
core::Status project_whole(StoreHandle& store, const Source& source, const std::string& fingerprint,
                           const core::Catalog& catalog) {
  KIV_TRY_ASSIGN(core::Json summary, store::projection::encode_projection_summary(catalog));
  // The same bytes, still fresh: nothing is written.
  if (source.freshness == core::SourceFreshness::Fresh && source.fingerprint == fingerprint) return {};
  KIV_TRY_ASSIGN(Source row,
                 store::sources::set_source_freshness(store, source, core::SourceFreshness::Stale));
  // The project is read after the freshness change, so the transaction is given the project
  // revision as it stands following that step.
  KIV_TRY_ASSIGN(auto project, store::sources::find_project_by_id(store, row.project_id));
  store::events::NewEvent event = store::events::new_event("source.projected", "Source projection committed");
  event.payload["source_id"] = row.id;
  // This names the revision the source will have after the write, matching the increment in
  // write_every_record: a row at revision 4 is announced as 5 and then stored as 5.
  event.payload["source_revision"] = row.revision + 1;
  event.payload["fingerprint"] = fingerprint;
  event.payload["warnings"] = summary_member(summary, "warnings");
  // The row is captured by reference, and the callback both reloads and updates it.
  auto inner = [&](store::sqlite::Connection& c, uint64_t, store::events::NewEvent& e) -> core::Status {
    return write_every_record(c, row, fingerprint, summary, e);
  };
  KIV_TRY(store::events::run_write_transaction(store, row.project_id, project.project_revision,
                                               std::move(event), inner));
  return {};
}

// Everything a projection writes, as text: the rows of the source tables and
// of every projected table (all columns but the write time, in id order), and
// the events (all but their ids and times, in revision order).
std::vector<std::string> store_contents(StoreHandle& store) {
  std::vector<std::string> out;
  // Each result row becomes one line of name=value pairs, so a mismatch shows which column
  // differs. A failing query is recorded as a test failure and adds no lines, rather than stopping
  // the run.
  const auto dump = [&](const std::string& sql) {
    auto rows = store.connection.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().display();
    if (!rows) return;
    while (true) {
      // Two outcomes end the loop: a step that failed, which the expectation reports, and a
      // successful step that returned false because no rows are left.
      auto more = rows->step();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      std::string line;
      for (int i = 0; i < rows->column_count(); ++i) {
        line += rows->column_name(i) + "=" + (rows->is_null(i) ? "NULL" : rows->column_text(i)) + " ";
      }
      out.push_back(std::move(line));
    }
  };
  // The column list comes from the schema, so a column added to a table later is compared without
  // changing this test. The two time columns are left out because the stores are written at
  // different moments.
  const auto columns_of = [&](const std::string& table) {
    std::string list;
    auto rows = store.connection.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
    while (rows && *rows->step()) {
      const std::string name = rows->column_text(0);
      if (name == "updated_at" || name == "created_at") continue;
      list += (list.empty() ? "" : ",") + name;
    }
    return list;
  };
  // The table name is selected as the first column, which labels every line. Ordering by rowid
  // makes the order of insertion count too: the same rows inserted in a different sequence give
  // different lines.
  for (const char* table : {"sources", "goals", "plans", "rules", "work_items", "decisions", "evidence",
                            "edges", "source_content_reviews"})
    dump(fmt::format("SELECT '{0}' AS t,{1} FROM {0} ORDER BY rowid", table, columns_of(table)));
  dump(
      "SELECT event_type,importance,summary,payload_json,project_revision FROM events ORDER BY "
      "project_revision");
  return out;
}

// One step of a case. The text is the complete new file content, not a patch, and the label
// appears in the failure trace.
struct Edit {
  std::string what;
  std::string text;
};

// One source and its history. Edits build on each other, since both stores are carried from one to
// the next. The name also becomes the test's suffix, so it must keep to characters GoogleTest
// accepts there.
struct Case {
  std::string name;
  std::string source;       // the manifest's source entry
  std::string path;         // the edited file, below the root
  std::vector<Edit> edits;  // the first is the text the store starts from
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw contents.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class Reprojection : public ::testing::TestWithParam<Case> {};

// The first text is indexed by the ordinary refresh and the store is then copied. Each later text
// is parsed once, projected incrementally into one store and whole into the other, and the full
// contents are compared after every edit.
TEST_P(Reprojection, WritesTheStoreThatWritingEveryRecordWholeWrites) {
  const Case& c = GetParam();
  testing::ScratchDir dir;
  dir.write(c.path, c.edits.front().text);
  const std::string manifest_text = "[project]\nname = \"kiv\"\n" + c.source;
  dir.write(".kiv/project.toml", manifest_text);
  auto manifest = manifest::parse_manifest(manifest_text);
  ASSERT_TRUE(manifest) << manifest.error().display();
  const fs::path ours_path = dir.path() / ".kiv/state.db";
  ASSERT_TRUE(store::opening::open_for_migration(ours_path));
  auto opened = store::opening::open_for_write(ours_path);
  ASSERT_TRUE(opened);
  StoreHandle ours = std::move(*opened);
  auto first = refresh_project_sources(ours, dir.path(), *manifest, IndexMode::Refresh);
  ASSERT_TRUE(first && first->ok) << (first ? "issues" : first.error().display());
  // The twin starts from a copy of the store, taken closed (its log folded in).
  ours.close();
  const fs::path twin_path = dir.path() / "twin.db";
  // Only the main database file is copied. Were a write-ahead log still present, commits held in
  // it would be missing from the twin and the two stores would start out different.
  ASSERT_FALSE(fs::exists(ours_path.native() + "-wal"));
  fs::copy_file(ours_path, twin_path);
  opened = store::opening::open_for_write(ours_path);
  ASSERT_TRUE(opened);
  ours = std::move(*opened);
  opened = store::opening::open_for_write(twin_path);
  ASSERT_TRUE(opened);
  StoreHandle twin = std::move(*opened);

  // Each case's manifest declares exactly one source, so the first entry is the one being edited.
  const manifest::SourceSpec& spec = manifest->sources.front();
  auto adapter = adapters::adapter_for_id(spec.adapter);
  ASSERT_TRUE(adapter);
  const fs::path file = dir.path() / c.path;
  // Starts at 1 because the refresh above has already projected the text at index 0.
  for (size_t i = 1; i < c.edits.size(); ++i) {
    SCOPED_TRACE(c.edits[i].what);
    dir.write(c.path, c.edits[i].text);
    auto snapshot =
        locator::load_source_snapshot(locator::FileLocator{file}, dir.path(), (*adapter)->read_cap());
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // Sources are listed again on every pass, since the previous projection changed the revision
    // and fingerprint. The pointer found below refers into this list, which must therefore live
    // until the end of the pass.
    auto sources = store::sources::list_active_sources(ours, first->project_id);
    ASSERT_TRUE(sources);
    const Source* source = nullptr;
    for (const Source& s : *sources)
      if (s.locator == snapshot->locator) source = &s;
    ASSERT_NE(source, nullptr);
    // The parser is given the ids the store already holds for this source's objects, keyed by kind
    // and external key.
    auto keys = store::sources::list_source_object_keys(ours, *source);
    ASSERT_TRUE(keys);
    projection::ProjectionContext context{.source = {.id = source->id,
                                                     .project_id = source->project_id,
                                                     .locator = source->locator,
                                                     .revision = source->revision}};
    for (auto& [key, id] : *keys)
      context.object_ids.emplace(projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second},
                                 id);
    // A single catalog serves both projections, so ids and content cannot differ between the
    // stores because of a second parse.
    auto catalog = (*adapter)->parse(*snapshot, context, spec);
    ASSERT_TRUE(catalog) << catalog.error().display();

    auto projected = store::projection::project_source(ours, *source, snapshot->fingerprint, *catalog);
    ASSERT_TRUE(projected) << projected.error().display();
    // The source passed here was read before the incremental projection ran, so it still carries
    // the revision, fingerprint and freshness from before this edit, which is also where the twin
    // stands.
    auto whole = project_whole(twin, *source, snapshot->fingerprint, *catalog);
    ASSERT_TRUE(whole) << whole.error().display();
    const std::vector<std::string> a = store_contents(ours);
    const std::vector<std::string> b = store_contents(twin);
    // A size mismatch does not end the test, so the loop below can still show the first differing
    // line. It compares only up to the shorter length, which keeps both indexes in range.
    EXPECT_EQ(a.size(), b.size());
    for (size_t line = 0; line < std::min(a.size(), b.size()); ++line) {
      if (a[line] == b[line]) continue;
      ADD_FAILURE() << "incremental:\n" << a[line] << "\nwhole:\n" << b[line];
      break;
    }
  }
}

constexpr std::string_view kYamlLedgerEntry =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";
constexpr std::string_view kMarkdownLedgerEntry =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.md\"\nadapter = "
    "\"markdown-ledger-v1\"\n";
// The path is a folder here, while the case edits one file inside it; the test finds the source by
// that file's locator.
constexpr std::string_view kDecisionFolderEntry =
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n";

// Both goals are always present, so an item can move from G-1 to G-2 without the goals themselves
// changing. Empty items leave a bare "work_items:" key.
std::string yaml_ledger_of(const std::string& items) {
  return "goals:\n  - {id: G-1, title: Ship, status: active, summary: Ship it}\n"
         "  - {id: G-2, title: Grow, status: active, summary: Grow it}\nwork_items:\n" +
         items;
}
// The deps text goes between the brackets as it is, so "W-1" gives [W-1] and the default gives an
// empty list.
std::string ledger_item(const std::string& key, const std::string& title, const std::string& deps = "",
                        const std::string& goal = "G-1") {
  return "  - id: " + key + "\n    title: " + title + "\n    status: ready\n    goals: [" + goal +
         "]\n    depends_on: [" + deps + "]\n    acceptance: [It works]\n";
}

// The three items form a chain, W-3 depending on W-2 and W-2 on W-1, so renaming or removing the
// middle one also touches edges.
const std::string kA = ledger_item("W-1", "One"), kB = ledger_item("W-2", "Two", "W-1"),
                  kC = ledger_item("W-3", "Three", "W-2");

// The order of edits matters. In the YAML case W-2 disappears with the rename and returns three
// edits later, which exercises reactivating a row, as the move to G-2 and back does for an edge.
// "The same records" and "the same text" repeat the preceding bytes, so the fingerprint is
// unchanged and neither store may gain a row or an event.
INSTANTIATE_TEST_SUITE_P(
    EditsOfRealSources, Reprojection,
    ::testing::Values(
        Case{"yaml",
             std::string(kYamlLedgerEntry),
             "work.yaml",
             {{"start", yaml_ledger_of(kA + kB + kC)},
              {"a field edit", yaml_ledger_of(kA + ledger_item("W-2", "Two again", "W-1") + kC)},
              {"a record added in the middle",
               yaml_ledger_of(kA + ledger_item("W-9", "Nine") + ledger_item("W-2", "Two again", "W-1") + kC)},
              {"a record removed", yaml_ledger_of(kA + ledger_item("W-2", "Two again", "W-1") + kC)},
              {"records moved", yaml_ledger_of(kC + kA + ledger_item("W-2", "Two again", "W-1"))},
              {"a key renamed", yaml_ledger_of(kC + kA + ledger_item("W-2b", "Two again", "W-1"))},
              {"a dependency changed", yaml_ledger_of(kC + kA + ledger_item("W-2b", "Two again", "W-3"))},
              {"a goal edge changed", yaml_ledger_of(kC + ledger_item("W-1", "One", "", "G-2") +
                                                     ledger_item("W-2b", "Two again", "W-3"))},
              {"a removed record back", yaml_ledger_of(kC + kA + ledger_item("W-2", "Two", "W-1"))},
              {"the same records", yaml_ledger_of(kC + kA + ledger_item("W-2", "Two", "W-1"))},
              {"every record gone", yaml_ledger_of("")}}},
        Case{"markdown",
             std::string(kMarkdownLedgerEntry),
             "work.md",
             {{"start",
               "# Work\n\n- [ ] One <!-- kiv:id=\"W-1\" -->\n- [ ] Two <!-- kiv:id=\"W-2\" -->\n\n"
               "## Later\n\n- [ ] Three <!-- kiv:id=\"W-3\" -->\n"},
              // Lines move under everything after the edit: the records keep their content.
              {"a section grown",
               "# Work\n\nWhat comes first.\n\n- [ ] One <!-- kiv:id=\"W-1\" -->\n"
               "- [ ] Two <!-- kiv:id=\"W-2\" -->\n\n## Later\n\n"
               "- [ ] Three <!-- kiv:id=\"W-3\" -->\n"},
              {"a task checked",
               "# Work\n\nWhat comes first.\n\n- [ ] One <!-- kiv:id=\"W-1\" -->\n"
               "- [x] Two <!-- kiv:id=\"W-2\" -->\n\n## Later\n\n"
               "- [ ] Three <!-- kiv:id=\"W-3\" -->\n"},
              {"a section dropped",
               "# Work\n\n- [ ] One <!-- kiv:id=\"W-1\" -->\n"
               "- [x] Two <!-- kiv:id=\"W-2\" -->\n"}}},
        Case{"decision",
             std::string(kDecisionFolderEntry),
             "adr/0001-a.md",
             {{"start", "---\nid: ADR-1\nstatus: proposed\n---\n# Use A\n\n## Decision\nWe use A.\n"},
              {"its text edited",
               "---\nid: ADR-1\nstatus: proposed\n---\n# Use A\n\n## Decision\nWe use A only.\n"},
              {"its status moved",
               "---\nid: ADR-1\nstatus: accepted\n---\n# Use A\n\n## Decision\nWe use A only.\n"},
              {"the same text",
               "---\nid: ADR-1\nstatus: accepted\n---\n# Use A\n\n## Decision\nWe use A only.\n"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::source::indexer
