// The schema as a file format: the objects the scripts create, their frozen
// texts, and the constraints and triggers that guard the rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "store/opening/internal/database_setup.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/schema/migrate.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::schema {
namespace {

using testing::exec_ok;
using testing::id26;

// Builds a new in-memory store by way of migrate, so the tests see what a user's new store would
// hold. It returns a value, so it has to use EXPECT; the fatal ASSERT forms need a void function.
opening::StoreHandle current_store() {
  auto c = opening::internal::open_memory_connection();
  EXPECT_TRUE(c);
  auto h = migrate(std::move(*c), false);
  EXPECT_TRUE(h) << h.error().text;
  return opening::StoreHandle(std::move(*h));
}

// Collects the first column of each row. A set makes the comparison independent of the order in
// which SQLite returns the rows.
std::set<std::string> names(sqlite::Connection& c, std::string_view sql) {
  std::set<std::string> out;
  auto st = c.query(sql);
  EXPECT_TRUE(st);
  while (*st->step()) out.insert(st->column_text(0));
  return out;
}

using testing::P;
using testing::S;
using testing::W;

// Inserts the project and the source that the rows of the other helpers refer to. Call it before
// insert_work, seed_branch or seed_session.
void seed_project(sqlite::Connection& c) {
  exec_ok(
      c,
      "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,'k','n','/r','source_first')",
      P);
  exec_ok(c,
          "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
          "VALUES(?1,?2,'ledger','primary','a.yaml','yaml','x','fresh')",
          S, P);
}

// Returns the result without checking it, because some tests expect the insert to be refused. The
// id doubles as the external key and the status as the raw status. P and S must exist.
core::Result<int64_t> insert_work(sqlite::Connection& c, const std::string& id, std::string_view status) {
  return c.execute(
      "INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
      "payload_json,updated_at,raw_status,status) VALUES(?1,?2,?1,?3,'{}',0,1,'{}',0,?4,?4)",
      id, P, S, status);
}

// An absent work item or branch is stored as NULL; one that is given must already be in the store.
void seed_session(sqlite::Connection& c, const std::string& id, const std::optional<std::string>& work,
                  const std::optional<std::string>& branch) {
  exec_ok(
      c,
      "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,started_at,"
      "start_project_revision,revision) VALUES(?1,?2,?3,?4,'a','p','m','active',0,0,1)",
      id, P, work, branch);
}

// Uses the id as the name too, so several branches of one project get different names.
void seed_branch(sqlite::Connection& c, const std::string& id) {
  exec_ok(c,
          "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
          "VALUES(?1,?2,?1,0,'active',1)",
          id, P);
}

// Inserts an active claim on W for the session SES, both of which the test must have created. The
// caller chooses the acquisition time, because the insert trigger measures the expiry of other
// claims against it and not against the clock. Without an expiry the claim does not run out.
core::Result<int64_t> insert_claim(sqlite::Connection& c, const std::string& id,
                                   const std::optional<std::string>& branch, int64_t acquired_at,
                                   std::optional<int64_t> expires_at) {
  return c.execute(
      "INSERT INTO "
      "claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,acquired_at,expires_at,"
      "revision) VALUES(?1,?2,?3,?4,'a',?5,'active',?6,?7,1)",
      id, P, W, id26("SES"), branch, acquired_at, expires_at);
}

// Escapes CR and backslash so that the golden file is plain LF text whatever
// a checkout does to line ends, while still freezing every byte.
std::string dump_schema(sqlite::Connection& c) {
  auto objects = read_schema_objects(c);
  EXPECT_TRUE(objects);
  std::string out;
  for (const SchemaObject& o : *objects) {
    // Each object starts with a header line, for example "== table projects ON projects", followed
    // by its stored text.
    out += "== " + o.type + " " + o.name + " ON " + o.tbl_name + "\n";
    for (char ch : o.sql) {
      if (ch == '\r') {
        // Writes a backslash and the letter r in place of the CR. Line feeds are kept, so the dump
        // still reads as lines.
        out += "\\r";
      } else if (ch == '\\') {
        // Doubled so that a backslash followed by r in a script cannot be mistaken for an escaped
        // CR.
        out += "\\\\";
      } else {
        out += ch;
      }
    }
    out += "\n";
  }
  return out;
}

// Lists the objects by name, so an object that is added or lost shows up here even if the golden
// dump was regenerated along with it.
TEST(StoreSchema, CurrentStoreHasExactlyTheShippedObjects) {
  opening::StoreHandle h = current_store();
  sqlite::Connection& c = h.connection;
  // Leaves out the tables SQLite keeps for itself and those belonging to the search_fts virtual
  // table. The virtual table itself is checked separately below.
  std::set<std::string> tables = names(c,
                                       "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                       "'sqlite_%' AND name NOT LIKE 'search_fts%'");
  EXPECT_EQ(tables, (std::set<std::string>{"schema_migrations",
                                           "projects",
                                           "sources",
                                           "goals",
                                           "plans",
                                           "rules",
                                           "work_items",
                                           "decisions",
                                           "edges",
                                           "branches",
                                           "sessions",
                                           "claims",
                                           "events",
                                           "checkpoints",
                                           "artifacts",
                                           "evidence",
                                           "mutation_proposals",
                                           "context_packs",
                                           "search_documents",
                                           "search_state",
                                           "workstream_catalogs",
                                           "workstreams",
                                           "workstream_ownership",
                                           "session_workstreams",
                                           "conversation_workstreams",
                                           "source_content_reviews",
                                           "event_counts",
                                           "open_checkpoint_attempts"}));
  EXPECT_EQ(tables.size(), 28u);
  // Indexes that SQLite makes on its own for PRIMARY KEY and UNIQUE have no stored text. The
  // condition leaves them out and keeps those a script created.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            (std::set<std::string>{"goals_source",
                                   "plans_source",
                                   "rules_source",
                                   "work_items_source",
                                   "decisions_source",
                                   "work_status",
                                   "edge_from",
                                   "active_claim",
                                   "event_delta",
                                   "context_hash",
                                   "search_filter",
                                   "workstream_members",
                                   "session_workstream_scope",
                                   "event_session",
                                   "event_session_revision",
                                   "event_work_item",
                                   "event_work_item_revision",
                                   "branch_receipt",
                                   "checkpoint_attempt",
                                   "checkpoint_attempt_close",
                                   "checkpoint_receipt",
                                   "checkpoint_session",
                                   "session_work",
                                   "execution_journal",
                                   "execution_journal_id",
                                   "execution_journal_key",
                                   "execution_report_key",
                                   "execution_report_execution",
                                   "mcp_wait_id",
                                   "mcp_wait_reply_id",
                                   "mcp_wait_session",
                                   "mcp_binding_conversation",
                                   "mcp_resumed_from",
                                   "mcp_operation_receipt",
                                   "mcp_operation_events",
                                   "client_binding",
                                   "evidence_event",
                                   "proposal_attempt",
                                   "proposal_resolution",
                                   "proposal_source_attempt",
                                   "proposal_write_plan",
                                   "source_event",
                                   "source_projection_warnings"}));
  // These matter more than the other objects, because verification refuses a current store with
  // any trigger beyond the shipped ones.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='trigger'"),
            (std::set<std::string>{"event_no_update", "event_no_delete", "session_workstream_no_update",
                                   "session_workstream_no_delete", "session_identity_no_update",
                                   "workstream_claim_exclusive_insert", "workstream_claim_exclusive_update",
                                   "event_counts_append", "checkpoint_attempt_opened",
                                   "checkpoint_attempt_closed"}));
  // Virtual tables have the type 'table' in sqlite_master, so they are picked out by the start of
  // their stored text.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'"),
            (std::set<std::string>{"search_fts"}));
  // Only source_content_reviews is declared without STRICT.
  EXPECT_EQ(names(c,
                  "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND strict=0 AND "
                  "name NOT LIKE 'sqlite_%' AND name NOT LIKE 'search_fts%'"),
            (std::set<std::string>{"source_content_reviews"}));
  // The two header values are literals and not the constants from migrations.hpp, so changing a
  // constant alone makes this test fail.
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA application_id"), 1263097393);
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA user_version"), 8);
}

// The stored texts are compared byte for byte on every open: any change of a
// script or of SQLite's rewriting of it locks users out of their stores. The
// schema of each released version keeps its own dump, so an edit of an older
// script shows too. Regenerate only for a deliberate new migration:
// KIV_UPDATE_GOLDEN=1 writes the current version's dump.
TEST(StoreSchema, StoredTextsMatchTheGoldenDump) {
  // Version 7 stands for a released schema whose dump must stay as it is, and kSchemaVersion for
  // the current one. When a migration is added, the version before it has to join this list to
  // stay covered.
  for (int64_t version : {int64_t{7}, kSchemaVersion}) {
    SCOPED_TRACE(version);
    sqlite::Connection older = testing::memory_connection();
    testing::build_store_at_version(older, version);
    std::string dump = dump_schema(older);
    std::string path =
        std::string(KIV_SOURCE_DIR) + "/libs/store/testdata/schema_v" + std::to_string(version) + ".golden";
    // The version condition protects the older dump: even with the variable set, version 7 is
    // compared and not rewritten. In such a run the current dump is written and then read back, so
    // its comparison passes without proving anything.
    if (std::getenv("KIV_UPDATE_GOLDEN") != nullptr && version == kSchemaVersion) {
      // The stream is a temporary and closes at the end of this statement, so the read below sees
      // the complete file. Binary mode keeps the line ends as they are.
      std::ofstream(path, std::ios::binary) << dump;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing dump stops the test here and names the path, where a comparison with an empty text
    // would be harder to read.
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(dump, golden.str());
  }
  opening::StoreHandle h = current_store();
  // Every statement line of the scripts ends in CR LF.
  auto objects = read_schema_objects(h.connection);
  for (const SchemaObject& o : *objects) {
    if (o.sql.find('\n') == std::string::npos) continue;
    // Steps from one line feed to the next and looks at the character before it. In "a\r\nb" the
    // line feed is at index 2 and index 1 must hold the CR.
    for (size_t i = o.sql.find('\n'); i != std::string::npos; i = o.sql.find('\n', i + 1)) {
      // A line feed at index 0 has no character before it, so the access below needs this check
      // first.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(o.sql[i - 1], '\r') << o.name;
    }
  }
}

// The constant is kept by hand beside the scripts. Any change to the current schema alters the
// computed digest, and this test fails until the constant is updated to match.
TEST(StoreSchema, CurrentDigestIsTheShippedSchemas) {
  const auto& shipped = shipped_schema();
  ASSERT_TRUE(shipped);
  EXPECT_EQ(schema_digest(shipped->versions.back()), kCurrentSchemaDigest);
}

TEST(StoreSchema, EventsAreAppendOnly) {
  opening::StoreHandle h = current_store();
  sqlite::Connection& c = h.connection;
  seed_project(c);
  // SQLite triggers run once per affected row. Without this event both statements below would
  // touch nothing and succeed.
  exec_ok(c,
          "INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,created_at) "
          "VALUES(?1,?2,'x','normal','{}',1,0)",
          id26("E"), P);
  // Neither statement has a WHERE clause, and the update touches just a summary: no column is
  // exempt from the rule.
  for (std::string_view sql : {"UPDATE events SET summary='changed'", "DELETE FROM events"}) {
    auto r = c.execute(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(r.error().text, "events are append-only");
  }
}

// Two guards work together here. The triggers compare claims across branches and take expiry into
// account, while the unique active_claim index covers a single branch and ignores time. The steps
// build on each other, so their order and the times from 1000 to 8000 matter.
TEST(StoreSchema, ClaimsAreExclusiveAcrossBranchesUntilExpiry) {
  opening::StoreHandle h = current_store();
  sqlite::Connection& c = h.connection;
  seed_project(c);
  ASSERT_TRUE(insert_work(c, W, "ready"));
  const std::string B1 = id26("B1"), B2 = id26("B2"), B3 = id26("B3");
  seed_branch(c, B1);
  seed_branch(c, B2);
  seed_branch(c, B3);
  // The helper insert_claim names this session in every claim, so it has to exist before the first
  // one.
  seed_session(c, id26("SES"), W, std::nullopt);

  // An unexpired claim without branch blocks a claim on any branch.
  ASSERT_TRUE(insert_claim(c, id26("C1"), std::nullopt, 1000, 5000));
  // C1 expires at 5000 and this claim is acquired at 4999, one millisecond too early. The next
  // attempt, at exactly 5000, succeeds: a claim counts as expired from the moment of its expiry
  // on.
  auto blocked = insert_claim(c, id26("C2"), B1, 4999, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "work is already claimed across branches");

  // Expired at the new claim's acquisition: another branch may claim ...
  ASSERT_TRUE(insert_claim(c, id26("C2"), B1, 5000, std::nullopt));
  // ... but the same branch still meets the unique active_claim index.
  exec_ok(c, "UPDATE claims SET status='released', released_at=6000, revision=2 WHERE id=?1", id26("C2"));
  // At 7000 C1 has run out, so the trigger lets the claim pass. The row of C1 still has the status
  // 'active', though, since nothing changes it when the time is up, and the index treats two
  // claims without a branch as being on the same one.
  auto same_branch = insert_claim(c, id26("C3"), std::nullopt, 7000, std::nullopt);
  ASSERT_FALSE(same_branch);
  // This text comes from SQLite and not from a trigger, so the test looks for the index name and
  // not for the whole message.
  EXPECT_NE(same_branch.error().text.find("active_claim"), std::string::npos) << same_branch.error().text;

  // Released and expired claims are never tested by the triggers.
  exec_ok(c,
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,acquired_at,revision) "
          "VALUES(?1,?2,?3,?4,'a',?5,'released',0,1)",
          id26("C4"), P, W, id26("SES"), B3);

  // The update trigger decides expiry with SQLite's own clock (unixepoch
  // 'subsec'): C1 expired long ago, so it does not block keeping C5 active...
  ASSERT_TRUE(insert_claim(c, id26("C5"), B2, 8000, std::nullopt));
  // Unlike the insert, this update is judged by the present time and not by the acquisition time
  // of 8000 stored in C5.
  exec_ok(c, "UPDATE claims SET revision=2 WHERE id=?1", id26("C5"));
  // ... an expired row may be touched without any check ...
  exec_ok(c, "UPDATE claims SET revision=2 WHERE id=?1", id26("C1"));
  // ... and making C1 unexpired again collides with C5 at the current time.
  auto revived = c.execute("UPDATE claims SET expires_at=?2, revision=3 WHERE id=?1", id26("C1"),
                           int64_t{32503680000000});  // year 3000
  // C5 has no expiry and is therefore unexpired now as well, so two active claims on different
  // branches would stand side by side. The guard has to cover updates, or extending an old claim
  // would get around the rule for inserts.
  ASSERT_FALSE(revived);
  EXPECT_EQ(revived.error().text, "work is already claimed across branches");
}

// Covers two separate rules: the work item and branch of a session stay as they were at its start,
// and the recorded scope in session_workstreams can be neither changed nor deleted.
TEST(StoreSchema, SessionIdentityAndScopeAreImmutable) {
  opening::StoreHandle h = current_store();
  sqlite::Connection& c = h.connection;
  seed_project(c);
  ASSERT_TRUE(insert_work(c, W, "ready"));
  const std::string B = id26("B");
  seed_branch(c, B);
  const std::string SES = id26("SES");
  // Starts with a branch but no work item, so the cases below can try a change from NULL to a
  // value as well as one from a value to NULL.
  seed_session(c, SES, std::nullopt, B);
  // Creates the legacy workstream that the scope row further down refers to.
  ASSERT_TRUE(schema::create_legacy_catalog(c, P));

  // Names both identity columns but writes the values they already have, and succeeds. The trigger
  // compares old and new values and does not object to a column being mentioned, so the status can
  // still change.
  exec_ok(c, "UPDATE sessions SET status='ended', work_item_id=NULL, branch_id=?2 WHERE id=?1", SES, B);
  // The extra condition in the second statement is true for W. It is there so that both statements
  // take the same two parameters. Each changes one column to or from NULL, which a plain
  // inequality in SQL would not notice, as it yields NULL there.
  for (std::string_view sql : {"UPDATE sessions SET work_item_id=?2 WHERE id=?1",
                               "UPDATE sessions SET branch_id=NULL WHERE id=?1 AND ?2 IS NOT NULL"}) {
    auto r = c.execute(sql, SES, W);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().text, "session identity is immutable");
  }

  exec_ok(
      c,
      "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
      "authority_version) VALUES(?1,?2,NULL,?3,NULL,1)",
      P, SES, schema::legacy_workstream_id(P));
  // Needs the row inserted above, as the trigger fires for an affected row.
  auto update = c.execute("UPDATE session_workstreams SET authority_version=2");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text, "session scope is immutable");
  // The refusal to delete has its own trigger and its own text, so the two can be told apart.
  auto remove = c.execute("DELETE FROM session_workstreams");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text, "session scope is retained");
}

// Each case breaks one rule in a row that is otherwise acceptable. The tables themselves must
// refuse it, whatever code does the writing.
TEST(StoreSchema, ChecksRefuseMalformedRows) {
  opening::StoreHandle h = current_store();
  sqlite::Connection& c = h.connection;
  seed_project(c);
  // The catalog cases update this row. Without it they would match nothing and succeed.
  ASSERT_TRUE(schema::create_legacy_catalog(c, P));
  struct Case {
    const char* what;
    std::string sql;
  };
  // The text ends in a closing bracket and a space. The invalid JSON case cuts off these two
  // characters to add a further column to the list.
  const std::string sources_cols =
      "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) ";
  // The two id cases lie on either side of the accepted length of 26. 'Primary' shows that the
  // role is compared with regard to case. The last case concerns a type and not a CHECK: a STRICT
  // table refuses text in an INTEGER column if it cannot be converted to a number.
  const Case cases[] = {
      {"25-character id",
       sources_cols + "VALUES('" + std::string(25, 'A') + "','" + P + "','d','primary','l','f','a','fresh')"},
      {"27-character id",
       sources_cols + "VALUES('" + std::string(27, 'A') + "','" + P + "','d','primary','l','f','a','fresh')"},
      {"role outside its words",
       sources_cols + "VALUES('" + id26("S2") + "','" + P + "','d','Primary','l','f','a','fresh')"},
      {"revision 0",
       "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) VALUES('" + id26("B") +
           "','" + P + "','b',0,'active',0)"},
      {"evidence with source but no source revision",
       "INSERT INTO "
       "evidence(id,project_id,external_key,evidence_type,level,summary,locator,source_id,source_ref_json,"
       "revision,payload_json) VALUES('" +
           id26("EV") + "','" + P + "','e','t','designed','s','l','" + S + "','{}',1,'{}')"},
      {"legacy catalog with a source",
       "UPDATE workstream_catalogs SET source_id='" + S + "' WHERE project_id='" + P + "'"},
      {"catalog version 2", "UPDATE workstream_catalogs SET version=2 WHERE project_id='" + P + "'"},
      {"catalog version 0", "INSERT INTO schema_migrations(version,name,applied_at) VALUES(0,'x',0)"},
      {"invalid JSON", sources_cols.substr(0, sources_cols.size() - 2) + ",config_json) VALUES('" +
                           id26("S3") + "','" + P + "','d','primary','l2','f','a','fresh','{')"},
      {"text in an INTEGER column of a STRICT table",
       "UPDATE projects SET project_revision='many' WHERE id='" + P + "'"},
  };
  // A refused statement leaves no row behind, so the cases do not affect one another and can stand
  // in any order.
  for (const Case& k : cases) {
    auto r = c.exec(k.sql);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Storage) << k.what;
    // Accepts two texts, because SQLite reports a failed CHECK and a wrong type in a STRICT table
    // differently. A foreign-key or UNIQUE error would match neither, so a case that fails for the
    // wrong reason is noticed.
    EXPECT_TRUE(r.error().text.find("CHECK constraint failed") != std::string::npos ||
                r.error().text.find("cannot store") != std::string::npos)
        << k.what << ": " << r.error().text;
  }
  // Not STRICT and unchecked: any text is accepted in the review's JSON columns.
  exec_ok(
      c,
      "INSERT INTO source_content_reviews(source_id,project_id,source_fingerprint,source_config_json,adapter,"
      "receipt_json,receipt_id,policy_version) VALUES(?1,?2,'f','not json','a','{nor this','r',1)",
      S, P);
}

TEST(StoreSchema, DraftWorkIsAcceptedFromVersionFour) {
  // Versions 2 and 3 lie before the change and 4 is the first to have it. Version 7 shows that the
  // later migrations up to there kept it.
  for (int64_t version : {2, 3, 4, 7}) {
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, version);
    seed_project(c);
    auto r = insert_work(c, W, "draft");
    // Compares two truth values, so the test fails if an old version accepts the draft as well as
    // if a newer one refuses it.
    EXPECT_EQ(r.has_value(), version >= 4) << "version " << version;
    if (!r) {
      // Makes sure the old versions refuse the status itself and not, for example, a missing
      // project or source.
      EXPECT_NE(r.error().text.find("CHECK constraint failed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kiv::store::schema
