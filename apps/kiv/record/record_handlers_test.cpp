/*
 * Checks how evidence drafts are read from files and how evidence add, evidence show and decision
 * show answer, against a project folder on disk. The fixture builds that folder anew for each
 * test: ledger, decision, report and manifest first, then the store and a refresh. A draft goes
 * either straight to the reader, which settles its branch, or through the add command, which also
 * takes the folder's present revision. Commands run with their output captured, and the tests
 * compare the JSON, the text or the error, so that wording and limits are both held fixed.
 */
#include "kiv/record/record_handlers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"

namespace kiv::cli::inline record {
namespace {

using core::Json;
using runtime::operations::Operation;

// Handed to the draft reader as the current branch, so a draft that names no branch comes back
// with this id.
constexpr std::string_view kBranch = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kFeature = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
// Tests build variants by dropping the first character and putting members in front, so the text
// must begin with the opening brace directly followed by a member. It names neither a branch nor a
// work item, which leaves both free for those variants.
constexpr std::string_view kDraft =
    R"({"external_key": "E-1", "evidence_type": "test", "level": "implemented", "summary": "Ran it",)"
    R"( "locator": "reports/run.txt", "scope": ["unit"]})";

// Both paths are relative to the project root and match what SetUp writes there.
constexpr std::string_view kSources =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\n"
    "adapter = \"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
    "adapter = \"markdown-directory-v1\"\n";

// 21 affected keys: one more than a summary lists.
std::string affected_keys() {
  std::string keys;
  // The separator goes before each key but the first: i = 1 appends "K-1", i = 2 appends ", K-2",
  // and so on to K-21, which yields the inside of a YAML flow list without a trailing comma.
  for (int i = 1; i <= 21; ++i) keys += (i > 1 ? ", K-" : "K-") + std::to_string(i);
  return keys;
}

// Owns one project folder per test, with work item W-1, decision ADR-1 and the report that the
// evidence drafts point to. The helpers write further files into the same folder, so a later write
// to the same name replaces the earlier draft.
class RecordHandlersTest : public ::testing::Test {
 protected:
  // Order matters: the sources and the manifest are in place before the store is created, and the
  // refresh comes last so that it has them to read. Decision show depends on this to find ADR-1 as
  // fresh.
  void SetUp() override {
    folder_.write("work.yaml", "work_items:\n  - {id: W-1, title: One, status: ready}\n");
    folder_.write("adr/0001-a.md", "---\nid: ADR-1\nstatus: accepted\naffected_keys: [" + affected_keys() +
                                       "]\n---\n# Use A\nWe use A.\n");
    folder_.write("reports/run.txt", "all green\n");
    folder_.write_manifest(kSources);
    folder_.create_store();
    folder_.refresh();
  }

  // The renderer of `Op`, handed its handler as the operation's row hands it.
  template <runtime::operations::Operation Op, class Args>
  testing::HandlerRun run(core::Status (*render)(Frame&, const Args&, runtime::operations::HandlerOf<Op>),
                          const Args& args, bool json = false) {
    return testing::run_record<Op>(folder_.project(), json, render, args);
  }

  // Takes the folder's revision on each call instead of remembering one, so that a test can add
  // several records in a row without handing over an outdated expectation.
  testing::HandlerRun add(std::string_view draft, bool json = true) {
    folder_.write("draft.json", draft);
    return testing::run_record<runtime::operations::Operation::EvidenceAdd>(
        folder_.project(), json, run_evidence_add,
        evidence_args::Add{.expected_revision = folder_.revision(), .input = "draft.json"});
  }

  // Calls the reader without a command or a recorded result. The callback answers branch selectors
  // in place of a store lookup: `main` succeeds with no id, `feature` gives kFeature, and other
  // selectors fail, which lets a test tell "no branch" from "unknown branch".
  core::Result<store::evidence::EvidenceDraft> draft(std::string_view file) {
    return read_evidence_draft(folder_.root() / file, folder_.root() / ".kiv" / "state.db",
                               std::string(kBranch),
                               [](const std::string& selector) -> core::Result<std::optional<std::string>> {
                                 if (selector == "main") return std::nullopt;
                                 if (selector == "feature") return std::string(kFeature);
                                 return core::fail(core::Error::not_found("branch " + selector));
                               });
  }

  testing::ProjectFolder folder_;
};

TEST_F(RecordHandlersTest, DraftFilesRefusedBeforeAnyRecord) {
  std::string padded(kDraft);
  // Trailing spaces are valid JSON, so the padded draft still parses at exactly 1048576 bytes. One
  // more space makes big.json 1048577 bytes, and its size alone is the reason for refusal.
  padded.resize(kMaxEvidenceInputBytes, ' ');
  folder_.write("full.json", padded);
  folder_.write("big.json", padded + " ");
  folder_.write("empty.json", "{}");
  folder_.write("unknown.json", R"({"x": 1})");
  folder_.write("comma.json", R"({"external_key": "E",})");
  // The array form has 12 places; this one has 11, so it is refused although each value present
  // would fit.
  folder_.write("short.json", R"(["E", null, "t", "implemented", "s", "l", null, null, null, [], null])");
  // Differs from an acceptable draft in the capital letter of the level, which shows that level
  // names are matched by case.
  folder_.write("capital.json", R"({"external_key": "E", "evidence_type": "t", "level": "Implemented",)"
                                R"( "summary": "s", "locator": "l", "scope": []})");
  // Writing a file inside it is what creates the directory `dir` that a case below tries to read.
  folder_.write("dir/keep", "");
  // The link's target is the draft that is accepted under its own name, so the refusal can only
  // come from the link.
  std::filesystem::create_symlink(folder_.root() / "full.json", folder_.root() / "link.json");
  // No writer ever opens the FIFO: reading it must refuse, not wait.
  ASSERT_EQ(::mkfifo((folder_.root() / "fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string_view file;
    std::string_view error;
  };
  const Case cases[] = {
      {"big.json", "invalid input: content has 1048577 bytes; read limit is 1048576"},
      {"empty.json", "invalid input: evidence input does not match its schema"},
      {"unknown.json", "invalid input: unknown evidence input field"},
      {"comma.json", "invalid input: invalid evidence input JSON"},
      {"short.json", "invalid input: evidence input does not match its schema"},
      {"capital.json", "invalid input: evidence input does not match its schema"},
      {"dir", "invalid input: evidence input must be a regular JSON file"},
      {"link.json", "invalid input: evidence input must be a regular JSON file"},
      {"fifo.json", "invalid input: evidence input must be a regular JSON file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto read = draft(c.file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
  // The limit is inclusive: a draft of exactly the allowed size is read.
  EXPECT_TRUE(draft("full.json"));
}

TEST_F(RecordHandlersTest, TheDraftsBranchIsKeptWhenNamedElseTheCurrentOne) {
  const std::string other = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  // Holds the first ten of the array form's twelve places; each case supplies the eleventh, the
  // branch, and a closing null.
  const std::string array_head = R"(["E", null, "t", "implemented", "s", "l", null, null, null, [], )";
  struct Case {
    std::string text;
    std::optional<std::string> branch;
  };
  // Null means different things in the two forms. In an object, a missing `branch_id` gives the
  // current branch while an explicit null gives no branch. An array cannot leave a place out, so a
  // null there gives the current branch.
  const Case cases[] = {
      {std::string(kDraft), std::string(kBranch)},
      {R"({"branch_id": null, )" + std::string(kDraft).substr(1), std::nullopt},
      {R"({"branch_id": ")" + other + "\", " + std::string(kDraft).substr(1), other},
      {array_head + "\"" + other + "\", null]", other},
      {array_head + "null, null]", std::string(kBranch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    folder_.write("d.json", c.text);
    auto read = draft("d.json");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->branch_id, c.branch);
  }
}

// The evidence `work prepare-completion` prints names its work item `work` and
// its branch by a selector; it reads as it stands, and names nothing twice.
TEST_F(RecordHandlersTest, ThePreparedEvidenceObjectReadsAsADraft) {
  // Without its opening brace, so that each case can put its naming members ahead of the rest of
  // the draft.
  const std::string body = std::string(kDraft).substr(1);
  struct Case {
    std::string names;
    std::optional<std::string> work;
    std::optional<std::string> branch;
    std::string_view error;
  };
  // `branch` and `branch_id` treat null differently: `"branch": null` gives the current branch,
  // and it takes the selector `main` to get none. Naming something twice is refused by the
  // presence of both members, even when the values agree or are both null. The last error is the
  // one the selector callback returned.
  const Case cases[] = {
      {R"("work": "W-1", "branch": null,)", "W-1", std::string(kBranch), {}},
      {R"("work": "W-1", "branch": "feature",)", "W-1", std::string(kFeature), {}},
      {R"("branch": "main",)", std::nullopt, std::nullopt, {}},
      {R"("work": "W-1", "work_item_key": "W-1",)", {}, {}, "evidence input names its work item twice"},
      {R"("branch": null, "branch_id": null,)", {}, {}, "evidence input names its branch twice"},
      {R"("branch": 7,)", {}, {}, "evidence input does not match its schema"},
      {R"("branch": "gone",)", {}, {}, "branch gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    folder_.write("d.json", "{" + c.names + body);
    auto read = draft("d.json");
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      // Searches instead of comparing, because the displayed error puts its kind in front of the
      // listed text.
      EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->work_item_key, c.work);
    EXPECT_EQ(read->branch_id, c.branch);
  }
}

TEST_F(RecordHandlersTest, AddRecordsAsSuppliedAndShowScreensAndLimits) {
  // The switch comes before the first add, so E-1, whose draft names no branch, must be recorded
  // on the new branch.
  const std::string branch = folder_.switch_to_new_branch("feature");
  const Json added = add(kDraft).json();
  EXPECT_EQ(added["validation_basis"], "caller_supplied_bindings");
  EXPECT_EQ(added["evidence"]["external_key"], "E-1");
  EXPECT_EQ(added["evidence"]["branch_id"], branch);
  EXPECT_EQ(added["project_revision"], folder_.revision());
  EXPECT_TRUE(added["event_id"].is_string());

  // Claims the level `locally_verified` with a 40-character source SHA, a command and a time but
  // no sha256, and the refusal has to mention the missing hash.
  const std::string verified =
      R"({"external_key": "E-2", "evidence_type": "test", "level": "locally_verified", "summary": "s",)"
      R"( "locator": "reports/run.txt", "scope": ["unit"], "source_sha": ")" +
      std::string(40, 'a') + R"(", "command": "make test", "verified_at": 1})";
  // Read before the refused add, to show that a refusal leaves the project revision where it was.
  const uint64_t before = folder_.revision();
  const std::string refused = add(verified).error();
  EXPECT_NE(refused.find("sha256"), std::string::npos) << refused;
  EXPECT_EQ(folder_.revision(), before);

  std::string scope = "[";
  // Builds "s0" to "s24", 25 entries, five more than the shown record lists; `scope_total` still
  // reports 25.
  for (int i = 0; i < 25; ++i) scope += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  scope += "]";
  const std::string long_summary(300, 'x');
  // The explicit null keeps E-3 off the current branch, which the currency check further down
  // relies on.
  ASSERT_TRUE(add(R"({"external_key": "E-3", "evidence_type": "test", "level": "implemented", "summary": ")" +
                  long_summary + R"(", "locator": "reports/run.txt", "branch_id": null, "scope": )" + scope +
                  "}")
                  .outcome);
  const Json shown =
      run<Operation::EvidenceShow>(run_evidence_show, evidence_args::Show{.id = "E-3"}, true).json();
  EXPECT_EQ(shown["evidence"]["scope"].size(), 20u);
  EXPECT_EQ(shown["evidence"]["scope_total"], 25);
  EXPECT_EQ(shown["evidence"]["type"], "test");
  EXPECT_EQ(shown["evidence"]["branch_id"], nullptr);
  // The 300 characters are cut to 239 and an ellipsis, 240 characters in all.
  EXPECT_EQ(shown["evidence"]["summary"], std::string(239, 'x') + "\u2026");
  // Recorded on the main line while a work branch is current.
  EXPECT_EQ(shown["currency"], "historical");
  EXPECT_FALSE(shown.contains("content"));

  const auto text = run<Operation::EvidenceShow>(run_evidence_show, evidence_args::Show{.id = "E-1"});
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  EXPECT_NE(text.out.find("\nReport: reports/run.txt\nCurrency: \"unknown\"\nMissing bindings: "),
            std::string::npos)
      << text.out;

  // The content is the report file SetUp wrote. E-1 was recorded without a hash, and the answer
  // says that none was verified.
  const Json content =
      run<Operation::EvidenceShow>(run_evidence_show, evidence_args::Show{.id = "E-1", .content = true}, true)
          .json();
  EXPECT_EQ(content["content"], "all green\n");
  EXPECT_EQ(content["content_hash_verified"], false);
  // Zero lies just below the allowed range, and asking for the content brings the limit into play.
  EXPECT_EQ(run<Operation::EvidenceShow>(run_evidence_show,
                                         evidence_args::Show{.id = "E-1", .content = true, .max_bytes = 0})
                .error(),
            "invalid input: read limit must be 1..16777216 bytes");
  // One character short of a full 40-character SHA.
  EXPECT_EQ(run<Operation::EvidenceShow>(run_evidence_show,
                                         evidence_args::Show{.id = "E-1", .source_sha = std::string(39, 'a')})
                .error(),
            "invalid input: --source-sha requires a full source SHA");
  EXPECT_EQ(run<Operation::EvidenceShow>(run_evidence_show, evidence_args::Show{.id = "E-9"}).error(),
            "not found: evidence E-9");
}

TEST_F(RecordHandlersTest, DecisionSummaryListsTwentyKeysAndFullHonoursTheLimit) {
  // Without --full the limit is not looked at.
  const auto summary =
      run<Operation::DecisionShow>(run_decision_show, DecisionShowArgs{.id = "ADR-1", .max_bytes = 0}, true);
  const Json brief = summary.json();
  EXPECT_EQ(brief["decision"]["affected_keys"].size(), 20u);
  EXPECT_EQ(brief["decision"]["affected_keys_total"], 21);
  EXPECT_EQ(brief["decision"]["status"], "accepted");
  EXPECT_EQ(brief["freshness"], "fresh");
  EXPECT_TRUE(brief["source_ref"].is_object());
  const auto text = run<Operation::DecisionShow>(run_decision_show, DecisionShowArgs{.id = "ADR-1"});
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  // The heading shows both the key and the stored id; the id is taken from the JSON answer because
  // it is not known beforehand.
  EXPECT_TRUE(text.out.starts_with("Decision: ADR-1 (" + brief["decision"]["id"].get<std::string>() +
                                   ")\nStatus: accepted\n"))
      << text.out;
  EXPECT_TRUE(
      text.out.ends_with("\nWe use A.\nSource: " + brief["source_ref"]["locator"].get<std::string>() + "\n"))
      << text.out;

  // The same zero limit that the summary ignored is refused once the full record is asked for.
  EXPECT_EQ(run<Operation::DecisionShow>(run_decision_show,
                                         DecisionShowArgs{.id = "ADR-1", .full = true, .max_bytes = 0})
                .error(),
            "invalid input: read limit must be 1..16777216 bytes");
  const Json full =
      run<Operation::DecisionShow>(run_decision_show, DecisionShowArgs{.id = "ADR-1", .full = true}, true)
          .json();
  EXPECT_EQ(full["decision"]["affected_keys"].size(), 21u);
  EXPECT_EQ(full["decision"]["adoption"], nullptr);
  // The record's pretty text exactly at the limit is shown; one byte less refuses it.
  const uint64_t size = core::json::pretty(full["decision"]).size();
  EXPECT_TRUE(run<Operation::DecisionShow>(run_decision_show,
                                           DecisionShowArgs{.id = "ADR-1", .full = true, .max_bytes = size})
                  .outcome);
  EXPECT_EQ(run<Operation::DecisionShow>(run_decision_show,
                                         DecisionShowArgs{.id = "ADR-1", .full = true, .max_bytes = size - 1})
                .error(),
            "invalid input: content has " + std::to_string(size) + " bytes; read limit is " +
                std::to_string(size - 1));
  EXPECT_EQ(run<Operation::DecisionShow>(run_decision_show, DecisionShowArgs{.id = "ADR-9"}).error(),
            "not found: decision ADR-9");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::record
// clang-format on
