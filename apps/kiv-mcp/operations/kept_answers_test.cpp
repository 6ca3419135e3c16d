#include "kiv-mcp/operations/kept_answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/operations/project_tools.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "runtime/status/status_operations.hpp"
#include "runtime/testing/status_project.hpp"
#include "store/events/custom_events.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::operations {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kStatus = "kiv_project_status";
constexpr std::string_view kReady = "kiv_work_ready";

class KeptAnswersTest : public runtime::testing::StatusProject {
 protected:
  void SetUp() override {
    write_ledger(runtime::testing::kWork1);
    kept_answers().clear();
  }

  fs::path root() const { return project.root(); }

  // The tool's whole answer as the server gives it (its error's text for a failed call).
  std::string answer(std::string_view tool, const Json& arguments = Json::object()) {
    auto ran = run_project_tool(root(), tools::CalledTool(tool), arguments);
    if (!ran) return "error: " + ran.error().display();
    return (ran->is_error ? "error-marked: " : "") + core::json::compact(*ran->structured_content);
  }
  // The same with nothing kept: a fresh computation.
  std::string fresh(std::string_view tool, const Json& arguments = Json::object()) {
    kept_answers().clear();
    return answer(tool, arguments);
  }

  // A claiming session of "agent" on `work`, through the store's own write.
  void claim(const std::string& work) { start_on(work, {}, true); }

  void append_note() {
    auto appended = store::events::append_custom_event(project.store, project_id, revision(),
                                                       {.event_type = "note.kept", .summary = "a note"});
    ASSERT_TRUE(appended) << appended.error().display();
  }

  // The ledger as written, its W-3 line replaced by `line`.
  std::string ledger_with(std::string_view w3) {
    std::string text = std::string(runtime::testing::kGoals) + "work_items:\n" +
                       std::string(runtime::testing::kWork1) + std::string(runtime::testing::kOtherWork);
    const size_t at = text.find("  W-3:");
    return text.substr(0, at) + std::string(w3);
  }

  uint64_t served() { return kept_answers().counts().served; }

  // `work` completed, under a manifest of the minimal profile (so that its completion is checked), with
  // a passing verification report of it for `sha` at `locator`, stamped `verified_at`, and its evidence
  // record `evidence`.
  void complete_with_report(const std::string& work, const std::string& evidence, const std::string& sha,
                            const std::string& locator, int64_t verified_at) {
    write_minimal_manifest("");
    write_ledger(fmt::format(
        "  {}: {{title: Done, status: completed, acceptance: [It works], goals: [G-1]}}\n", work));
    const std::string bytes = core::json::compact(
        Json{{"version", 1},
             {"work_item", work},
             {"source_sha", sha},
             {"command", "make test"},
             {"scope", {"src"}},
             {"verified_at", verified_at},
             {"checks",
              {{{"name", "unit"}, {"passed", true}, {"details", "all pass"}, {"criteria", {"It works"}}}}}});
    project.write(locator, bytes);
    auto recorded = store::evidence::record_evidence(project.store, project_id, revision(),
                                                     {.external_key = evidence,
                                                      .work_item_key = work,
                                                      .evidence_type = "verification_report",
                                                      .level = core::EvidenceLevel::LocallyVerified,
                                                      .summary = "Report of " + work,
                                                      .locator = locator,
                                                      .sha256 = core::hash::sha256_hex(bytes),
                                                      .source_sha = sha,
                                                      .command = "make test",
                                                      .scope = {"src"},
                                                      .verified_at = verified_at});
    ASSERT_TRUE(recorded) << recorded.error().display();
  }
};

// Every change an answer depends on, made between two calls: the call after it is not served what was
// kept, and answers what a fresh computation gives; a call with nothing changed is served what was kept.
TEST_F(KeptAnswersTest, NoKeptAnswerOutlivesAChangeOfWhatItWasComputedOn) {
  struct Case {
    const char* change;
    std::function<void()> make;
    std::function<void()> before = {};  // what the project holds first, when more than the ledger
  };
  // A folder of decisions beside the ledger, holding one.
  auto decisions = [&] {
    project.write("adr/0001.md", "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n");
    project.write_manifest(
        "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
        "\"markdown-directory-v1\"\n" +
        std::string(runtime::testing::kLedgerSource));
    refresh();
  };
  const std::string db = (root() / ".kiv" / "state.db").native();
  const std::vector<Case> cases = {
      {"a claim through a write", [&] { claim("W-3"); }},
      {"a note in the log", [&] { append_note(); }},
      {"a source edited by hand",
       [&] {
         project.write("work.yaml",
                       ledger_with("  W-3: {title: Three, status: blocked, acceptance: [Open]}\n"));
       }},
      {"a source edited by hand to the same size and times",
       [&] {
         const fs::path ledger = root() / "work.yaml";
         const auto written = fs::last_write_time(ledger);
         const std::string before = ledger_with("  W-3: {title: Three, status: ready, acceptance: [Open]}\n");
         std::string after = before;
         after.replace(after.find("Three"), 5, "Thr3e");
         ASSERT_EQ(after.size(), before.size());
         project.write("work.yaml", after);
         fs::last_write_time(ledger, written);
       }},
      {"a source renamed", [&] { fs::rename(root() / "work.yaml", root() / "work-moved.yaml"); }},
      {"a source's entry in the manifest",
       [&] {
         fs::copy_file(root() / "work.yaml", root() / "copy.yaml");
         std::string source(runtime::testing::kLedgerSource);
         source.replace(source.find("work.yaml"), 9, "copy.yaml");
         project.write_manifest(source);
       }},
      {"a new file in a mapped folder",
       [&] {
         project.write("adr/0002.md", "---\nid: ADR-2\ntitle: Use WAL\nstatus: accepted\n---\n# Use WAL\n");
       },
       decisions},
      {"a file of a mapped folder removed", [&] { fs::remove(root() / "adr" / "0001.md"); }, decisions},
      {"the sources refreshed after a hand edit",
       [&] {
         project.write("work.yaml",
                       ledger_with("  W-3: {title: Three, status: blocked, acceptance: [Open]}\n"));
         refresh();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    SetUp();
    if (c.before) c.before();
    for (std::string_view tool : {kStatus, kReady}) {
      const std::string before = answer(tool);
      ASSERT_EQ(before.rfind("{", 0), 0u) << before;
      const uint64_t served_before = served();
      EXPECT_EQ(answer(tool), before);
      EXPECT_EQ(served(), served_before + 1) << "an unchanged project is served what was kept";
    }
    c.make();
    for (std::string_view tool : {kStatus, kReady}) {
      SCOPED_TRACE(tool);
      const uint64_t served_before = served();
      const std::string after = answer(tool);
      EXPECT_EQ(served(), served_before) << "served what was kept before the change";
      EXPECT_EQ(after, fresh(tool));
    }
    fs::remove(root() / "work-moved.yaml");
    fs::remove(root() / "copy.yaml");
    fs::remove_all(root() / "adr");
  }
}

// A status asked for a source SHA reads the verification reports of completed work from disk, outside
// the store and the sources: what is kept of it holds only while each report, and the way to it, are
// as that computation found them.
TEST_F(KeptAnswersTest, AnAnswerThatReadAReportOnDiskHoldsOnlyWhileTheReportDoes) {
  const std::string sha(40, 'b');
  const Json asked{{"source_sha", sha}};
  fs::path report;
  struct Case {
    const char* change;
    bool changes_answer;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"the report rewritten to the same size and time", true,
       [&] {
         const auto written = fs::last_write_time(report);
         std::string text;
         {
           std::ifstream in(report, std::ios::binary);
           text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         }
         text.replace(text.find("all pass"), 8, "all fail");
         std::ofstream(report, std::ios::binary | std::ios::trunc) << text;
         fs::last_write_time(report, written);
       }},
      {"the report removed", true, [&] { fs::remove(report); }},
      {"the report's folder put back as a copy", false,
       [&] {
         fs::rename(root() / "reports", root() / "reports-old");
         fs::copy(root() / "reports-old", root() / "reports");
         fs::remove_all(root() / "reports-old");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    SetUp();
    // Each case on an item of its own: the items and evidence of the cases before are left behind.
    ++n;
    const std::string locator = fmt::format("reports/r{}.json", n);
    report = root() / locator;
    complete_with_report(fmt::format("R-{}", n), fmt::format("E-{}", n), sha, locator,
                         *core::now_unix_millis() - 1000);
    const std::string before = answer(kStatus, asked);
    ASSERT_EQ(before.rfind("{", 0), 0u) << before;
    ASSERT_NE(before, answer(kStatus)) << "the report is read only for a source SHA";
    const uint64_t served_before = served();
    EXPECT_EQ(answer(kStatus, asked), before);
    EXPECT_EQ(served(), served_before + 1) << "an unchanged report is served what was kept";
    c.make();
    const std::string after = answer(kStatus, asked);
    EXPECT_EQ(served(), served_before + 1) << "served what was kept before the change";
    EXPECT_EQ(after, fresh(kStatus, asked));
    EXPECT_EQ(after != before, c.changes_answer);
  }
}

// A report stamped after now counts once its time comes: what is kept of a computation that refused it
// for that ends then.
TEST_F(KeptAnswersTest, AReportStampedAfterNowEndsTheWindowOfWhatWasKeptAtItsTime) {
  const std::string sha(40, 'b');
  const int64_t stamped = *core::now_unix_millis() + 3600000;
  complete_with_report("R-1", "E-1", sha, "reports/r1.json", stamped);
  auto read = project::open_store_for_read(root());
  ASSERT_TRUE(read) << read.error().display();
  int64_t now = stamped - 5000;
  KeptAnswers kept([&]() -> core::Result<int64_t> { return now; });
  auto key = KeptAnswers::key_of(*read, root(), kStatus, Json::object());
  ASSERT_TRUE(key);
  auto found = [&]() -> std::optional<Json> {
    std::optional<KeptAnswers::Pending> pending;
    auto kept_answer = kept.find(*key, pending);
    EXPECT_TRUE(kept_answer);
    return *kept_answer;
  };
  std::optional<KeptAnswers::Pending> pending;
  ASSERT_TRUE(kept.find(*key, pending));
  ASSERT_TRUE(pending);
  {
    // The organization's check of R-1's report, as the status runs it.
    platform::WitnessScope witnessed(pending->witness);
    const fs::path at = root();
    auto status = runtime::status::project_status(runtime::OpenedRead{read->snapshot, read->project, at},
                                                  {.source_sha = sha});
    ASSERT_TRUE(status) << status.error().display();
  }
  EXPECT_EQ(pending->witness.until(), stamped);
  ASSERT_TRUE(kept.keep(std::move(*pending), *read, Json("refused")));
  now = stamped - 1;
  EXPECT_EQ(found(), Json("refused"));
  now = stamped;
  EXPECT_EQ(found(), std::nullopt);

  // A computation its time passed during keeps nothing.
  now = stamped - 10;
  pending.reset();
  ASSERT_TRUE(kept.find(*key, pending));
  ASSERT_TRUE(pending);
  pending->witness.holds_until(stamped);
  now = stamped;
  ASSERT_TRUE(kept.keep(std::move(*pending), *read, Json("late")));
  now = stamped - 10;
  EXPECT_EQ(found(), std::nullopt);
}

// A store put back from a copy, then moved on by another write to the same revision, holds another
// project than the one kept at that revision: the newest event tells them apart.
TEST_F(KeptAnswersTest, AStorePutBackAndMovedOnToTheSameRevisionIsReadAfresh) {
  const fs::path kiv = root() / ".kiv";
  const fs::path saved = root() / "saved";
  fs::create_directories(saved);
  // No connection of this process holds the store while its files are copied.
  project.store = store::opening::StoreHandle();
  for (const char* name : {"state.db", "state.db-wal"})
    if (fs::exists(kiv / name)) fs::copy_file(kiv / name, saved / name);
  auto reopen = [&] {
    auto opened = store::opening::open_for_write(kiv / "state.db");
    ASSERT_TRUE(opened) << opened.error().display();
    project.store = std::move(*opened);
  };
  reopen();
  claim("W-1");
  const std::string kept_status = answer(kStatus);
  const std::string kept_ready = answer(kReady);
  const uint64_t at = revision();

  project.store = store::opening::StoreHandle();
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) fs::remove(kiv / name);
  for (const char* name : {"state.db", "state.db-wal"})
    if (fs::exists(saved / name)) fs::copy_file(saved / name, kiv / name);
  reopen();
  claim("W-3");
  ASSERT_EQ(revision(), at);

  const std::string status = answer(kStatus);
  const std::string ready = answer(kReady);
  EXPECT_NE(status, kept_status);
  EXPECT_NE(ready, kept_ready);
  EXPECT_EQ(status, fresh(kStatus));
  EXPECT_EQ(ready, fresh(kReady));
}

// Each set of arguments, each tool and each branch asked for has its own answer.
TEST_F(KeptAnswersTest, EachToolAndArgumentsKeepTheirOwnAnswer) {
  const std::vector<std::pair<std::string_view, Json>> asked = {
      {kStatus, Json::object()},
      {kStatus, Json{{"view", "full"}}},
      {kStatus, Json{{"view", "summary"}, {"work", Json::array({"W-1"})}}},
      {kReady, Json{{"limit", 1}}},
  };
  std::vector<std::string> first;
  for (const auto& [tool, arguments] : asked) first.push_back(answer(tool, arguments));
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(answer(asked[i].first, asked[i].second), first[i]);
    EXPECT_EQ(first[i], fresh(asked[i].first, asked[i].second));
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
}

// A refused argument is refused every time, and nothing is kept of it.
TEST_F(KeptAnswersTest, ARefusalIsNeverKept) {
  const Json bad{{"limit", 0}};
  EXPECT_EQ(answer(kReady, bad), "error: invalid input: ready limit must be 1..100");
  EXPECT_EQ(answer(kReady, bad), "error: invalid input: ready limit must be 1..100");
  EXPECT_EQ(kept_answers().counts().answers, 0u);
}

// The clock: an answer computed at a time stands until the first expiry at or after it of a claim not
// released, and never at a time before its computation began.
TEST_F(KeptAnswersTest, AnAnswerStandsOnlyBetweenItsComputationAndTheNextClaimExpiry) {
  claim("W-1");
  claim("W-3");
  constexpr int64_t kExpiry = 4102444800000;  // 2100-01-01, after any clock the test runs under
  ASSERT_TRUE(project.store.connection.execute("UPDATE claims SET expires_at=?1 WHERE project_id=?2", kExpiry,
                                               project_id));
  ASSERT_TRUE(project.store.connection.execute(
      "UPDATE claims SET expires_at=?1,released_at=?2,status='released' WHERE project_id=?3 AND id=(SELECT "
      "max(id) FROM claims)",
      kExpiry - 5000, kExpiry - 6000, project_id));
  int64_t now = kExpiry - 10000;
  KeptAnswers kept([&]() -> core::Result<int64_t> { return now; });
  auto read = project::open_store_for_read(root());
  ASSERT_TRUE(read) << read.error().display();
  auto key = KeptAnswers::key_of(*read, root(), kStatus, Json::object());
  ASSERT_TRUE(key);

  auto found = [&]() -> std::optional<Json> {
    std::optional<KeptAnswers::Pending> pending;
    auto kept_answer = kept.find(*key, pending);
    EXPECT_TRUE(kept_answer);
    EXPECT_EQ(pending.has_value(), !kept_answer->has_value());
    return *kept_answer;
  };
  auto computed = [&](const Json& answer, int64_t until_keep) {
    std::optional<KeptAnswers::Pending> pending;
    ASSERT_TRUE(kept.find(*key, pending));
    ASSERT_TRUE(pending);
    now = until_keep;
    ASSERT_TRUE(kept.keep(std::move(*pending), *read, answer));
  };

  computed(Json("A"), kExpiry - 9000);
  now = kExpiry - 10000;
  EXPECT_EQ(found(), Json("A"));
  now = kExpiry - 1;
  EXPECT_EQ(found(), Json("A"));
  now = kExpiry;  // the unreleased claim expires: the released one, earlier, never counted
  EXPECT_EQ(found(), std::nullopt);

  now = kExpiry - 10000;
  computed(Json("B"), kExpiry - 10000);
  now = kExpiry - 10001;  // a clock set back
  EXPECT_EQ(found(), std::nullopt);

  // A claim that expires while the answer is computed may be judged either way: nothing is kept.
  now = kExpiry - 10;
  computed(Json("C"), kExpiry + 5);
  now = kExpiry - 10;
  EXPECT_EQ(found(), std::nullopt);

  // Past every expiry nothing the clock judges changes any more.
  now = kExpiry + 1;
  computed(Json("D"), kExpiry + 2);
  now = kExpiry + 1000000000;
  EXPECT_EQ(found(), Json("D"));
}

TEST_F(KeptAnswersTest, WhatIsKeptIsBoundedPerProjectAndInBytes) {
  KeptAnswers kept([]() -> core::Result<int64_t> { return 1000; });
  auto read = project::open_store_for_read(root());
  ASSERT_TRUE(read) << read.error().display();
  auto keep = [&](const std::string& root_text, int n, const Json& answer) {
    auto key = KeptAnswers::key_of(*read, root_text, kStatus, Json{{"n", n}});
    ASSERT_TRUE(key);
    std::optional<KeptAnswers::Pending> pending;
    ASSERT_TRUE(kept.find(*key, pending));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(kept.keep(std::move(*pending), *read, answer));
  };
  for (size_t n = 0; n < KeptAnswers::kAnswersPerProject + 2; ++n)
    keep("/p1", static_cast<int>(n), Json("small"));
  EXPECT_EQ(kept.counts().answers, KeptAnswers::kAnswersPerProject);
  keep("/p2", 0, Json("small"));
  EXPECT_EQ(kept.counts().answers, KeptAnswers::kAnswersPerProject + 1);

  // An answer too large to keep is not kept; many large ones keep only as many as the bytes allow.
  keep("/p3", 0, Json(std::string(KeptAnswers::kAnswerBytes, 'x')));
  EXPECT_EQ(kept.counts().answers, KeptAnswers::kAnswersPerProject + 1);
  const Json large(std::string(KeptAnswers::kAnswerBytes / 2, 'x'));
  for (int project = 0; project < 40; ++project) keep("/q" + std::to_string(project), 0, large);
  EXPECT_LE(kept.counts().held_bytes, KeptAnswers::kKeptBytes);
  EXPECT_GE(kept.counts().held_bytes, KeptAnswers::kKeptBytes - KeptAnswers::kAnswerBytes);
}

TEST(HeldBytes, CountsEveryNodeAndText) {
  EXPECT_EQ(held_bytes(Json(1)), sizeof(Json));
  EXPECT_GT(held_bytes(Json(std::string(100, 'x'))), 100u);
  const Json small{{"a", 1}};
  const Json larger{{"a", 1}, {"b", Json::array({1, 2, 3})}, {std::string(40, 'k'), std::string(200, 'v')}};
  EXPECT_GT(held_bytes(larger), held_bytes(small) + 240);
}

// In a cross-checked build an answer kept that a fresh computation does not give stops the process.
TEST_F(KeptAnswersTest, ACrossCheckedBuildStopsAtAKeptAnswerThatDiffersFromAFreshOne) {
  if (!core::kCrossCheck) GTEST_SKIP() << "kept answers are compared only in a cross-checked build";
  auto read = project::open_store_for_read(root());
  ASSERT_TRUE(read) << read.error().display();
  auto key = KeptAnswers::key_of(*read, root(), kStatus, Json::object());
  ASSERT_TRUE(key);
  std::optional<KeptAnswers::Pending> pending;
  ASSERT_TRUE(kept_answers().find(*key, pending));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(kept_answers().keep(std::move(*pending), *read, Json::object()));
  EXPECT_DEATH((void)answer(kStatus), "cross-check failed: kept answer");
}

}  // namespace
}  // namespace kiv::mcp::operations
