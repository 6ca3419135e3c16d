// The record commands through the built `kiv`: evidence drafted from files,
// branches and scope, decisions read in summary and in full, and artifacts
// copied into managed storage and read back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv_runs.hpp"

namespace records_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// A project with a ledger, one decision of 21 affected keys and a report file.
class RecordProject {
 public:
  // The path is canonicalised before anything is written, so the fixture's file paths and the
  // --project argument share one resolved root even if the temporary directory is reached through
  // a symlink.
  RecordProject() {
    root_ = fs::canonical(dir_.path());
    write_file(root_ / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
               "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = "
               "\"supporting\"\npath = \"adr\"\nadapter = \"markdown-directory-v1\"\n");
    write_file(root_ / "work.yaml", "work_items:\n  W-1: {title: One, status: ready, acceptance: [Works]}\n");
    std::string keys = "K-1";
    // The loop appends K-2 to K-21 after the initial K-1, giving 21 keys. The summary read has to
    // leave out K-21 while still reporting the full total, so a shorter list could break that
    // check.
    for (int i = 2; i <= 21; ++i) keys += ", K-" + std::to_string(i);
    write_file(root_ / "adr" / "0001-a.md",
               "---\nid: ADR-1\nstatus: accepted\naffected_keys: [" + keys + "]\n---\n# Use A\nWe use A.\n");
    write_file(root_ / "reports" / "run.txt", "all green\n");
    write_file(root_ / ".kiv" / "state.db", "");
  }
  // The vector is taken by value because the project option is inserted at its front, ahead of the
  // command words, without touching the caller's list.
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv(args);
  }
  // Nothing is cached here: each call looks the revision up again, so a value saved earlier goes
  // stale once a command moves the project on.
  uint64_t revision() const { return refreshed_revision(root_.string()); }
  const fs::path& root() const { return root_; }

 private:
  TempDir dir_;
  fs::path root_;
};

TEST(KivEvidence, DraftFilesBranchesAndScopeThroughTheProgram) {
  const RecordProject project;
  const std::string draft =
      R"({"external_key": "E-1", "evidence_type": "test", "level": "implemented", "summary": "Ran it", )"
      R"("locator": "reports/run.txt", "scope": ["unit"]})";
  // Writes the draft under the project root, then passes the revision as it stands at that moment.
  // Successive adds can therefore follow one another without the test counting how many earlier
  // ones succeeded.
  auto add = [&](const std::string& file, const std::string& text) {
    write_file(project.root() / file, text);
    // Relative to the project root, wherever the command runs.
    return project.run({"--json", "evidence", "add", "--input", file, "--expected-revision",
                        std::to_string(project.revision())});
  };
  std::string over = draft;
  // Pads a valid draft with trailing spaces to 1048577 bytes, one above the limit of 1048576.
  // Trailing spaces are legal in JSON, so size is the only reason left for refusing it.
  over.resize(1048577, ' ');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case refusals[] = {
      {over, "invalid input: content has 1048577 bytes; read limit is 1048576"},
      {"{}", "invalid input: evidence input does not match its schema"},
      {R"({"x":1})", "invalid input: unknown evidence input field"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    const ProcessRun refused = add("bad.json", c.text);
    EXPECT_EQ(refused.exit, 1);
    // Even with --json, a refusal leaves standard output empty and reports on standard error.
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }

  // Read once, after the refusals. Create is given this value and switch is given start + 1, so
  // the pair also pins that creating a branch advances the revision by exactly one.
  const uint64_t start = project.revision();
  const ProcessRun created = project.run({"--json", "branch", "create", "feat", "--actor", "a", "--reason",
                                          "r", "--expected-revision", std::to_string(start)});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string feat = nested_text(created.out, "branch", "id");
  ASSERT_EQ(project
                .run({"branch", "switch", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(start + 1)})
                .exit,
            0);
  // The draft has no branch_id, so the evidence must land on the branch just switched to.
  const ProcessRun on_current = add("e1.json", draft);
  ASSERT_EQ(on_current.exit, 0) << on_current.err;
  EXPECT_EQ(nested_text(on_current.out, "evidence", "branch_id"), feat);
  EXPECT_EQ(member_line(on_current.out, "validation_basis"), "\"caller_supplied_bindings\"");
  // An explicit null is not the same as a missing branch_id: it must stay null although feat is
  // the current branch.
  const ProcessRun on_main =
      add("e2.json", R"({"branch_id": null, "external_key": "E-2", "evidence_type": "test", "level": )"
                     R"("implemented", "summary": "s", "locator": "reports/run.txt", "scope": ["u"]})");
  ASSERT_EQ(on_main.exit, 0) << on_main.err;
  // The newline and four spaces tie the match to a member one level inside the top-level object,
  // not to the same text at another depth.
  EXPECT_NE(on_main.out.find("\n    \"branch_id\": null,\n"), std::string::npos) << on_main.out;
  // The same input as a positional array of twelve values. The branch id is the eleventh, after
  // the scope list, and is pasted between quotes unescaped.
  const ProcessRun from_array =
      add("e3.json",
          R"(["E-3", null, "test", "implemented", "s", "reports/run.txt", null, null, null, ["u"], ")" +
              feat + R"(", null])");
  ASSERT_EQ(from_array.exit, 0) << from_array.err;
  EXPECT_EQ(nested_text(from_array.out, "evidence", "branch_id"), feat);

  // This level is given a command, a time and a 40-character source_sha, yet is still refused, and
  // the message must mention sha256.
  const ProcessRun unverified = add(
      "e4.json", R"({"external_key": "E-4", "evidence_type": "t", "level": "locally_verified", "summary": )"
                 R"("s", "locator": "reports/run.txt", "scope": ["u"], "command": "make", "verified_at": 1, )"
                 R"("source_sha": ")" +
                     std::string(40, 'a') + "\"}");
  EXPECT_EQ(unverified.exit, 1);
  EXPECT_NE(unverified.err.find("sha256"), std::string::npos) << unverified.err;

  // Builds s0 to s24, 25 entries, so that the shown list has something to cut.
  std::string scope = "\"s0\"";
  for (int i = 1; i < 25; ++i) scope += ", \"s" + std::to_string(i) + "\"";
  ASSERT_EQ(add("e5.json", R"({"external_key": "E-5", "evidence_type": "t", "level": "implemented", )"
                           R"("summary": "s", "locator": "reports/run.txt", "scope": [)" +
                               scope + "]}")
                .exit,
            0);
  const ProcessRun shown = project.run({"--json", "evidence", "show", "E-5"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("\n    \"scope_total\": 25,\n"), std::string::npos) << shown.out;
  // The closing bracket straight after s19 proves that the list stops at 20 entries, while
  // scope_total still reports 25.
  EXPECT_NE(shown.out.find("\"s19\"\n    ],"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\"s20\""), std::string::npos);
  const ProcessRun text = project.run({"evidence", "show", "E-5"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\nCurrency: \"unknown\"\n"), std::string::npos) << text.out;
}

TEST(KivDecision, SummaryAndFullReadsThroughTheProgram) {
  const RecordProject project;
  // With --full the byte limit must lie in 1..16777216, so zero is refused before any content is
  // printed.
  const ProcessRun zero = project.run({"decision", "show", "ADR-1", "--full", "--max-bytes", "0"});
  EXPECT_EQ(zero.exit, 1);
  EXPECT_EQ(zero.out, "");
  EXPECT_EQ(zero.err, "InvalidInput: invalid input: read limit must be 1..16777216 bytes\n");
  // The same zero is accepted without --full, because the summary read does not reject it.
  const ProcessRun brief = project.run({"--json", "decision", "show", "ADR-1", "--max-bytes", "0"});
  ASSERT_EQ(brief.exit, 0) << brief.err;
  EXPECT_NE(brief.out.find("\n    \"affected_keys_total\": 21,\n"), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("\"K-21\""), std::string::npos);
  const ProcessRun full = project.run({"--json", "decision", "show", "ADR-1", "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_NE(full.out.find("\"K-21\""), std::string::npos);
  const ProcessRun text = project.run({"decision", "show", "ADR-1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Decision: ADR-1 (")) << text.out;
  EXPECT_TRUE(text.out.ends_with("/adr/0001-a.md\n")) << text.out;
}

TEST(KivArtifact, AddCopiesIntoManagedStorageAndCatReadsTheExactBytes) {
  StatusProject project;
  ASSERT_EQ(kiv({"--project", project.project(), "status"}).exit, 0);
  // Later numbers count from this value: the event moves the project to revision + 1 and the
  // successful import to revision + 2.
  const uint64_t revision = project_revision(project.project());
  const ProcessRun event = kiv({"--project", project.project(), "event", "append", "--type", "test.ran",
                                "--summary", "ran", "--expected-revision", std::to_string(revision)});
  ASSERT_EQ(event.exit, 0) << event.err;
  // "Event: " is 7 characters long, so the 26-character id starts at offset 7.
  const std::string event_id = event.out.substr(7, 26);  // "Event: <id> (...)"

  // Four bytes, then 0xff, then five more make 10. The byte 0xff never occurs in valid UTF-8.
  const std::string bytes("log \xff line", 10);  // not UTF-8
  write_file(project.root() / "logs" / "run.log", bytes);
  // Both imports expect revision + 1, so the second can succeed only if the refused first one left
  // the revision unmoved.
  auto add = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--project",
                                     project.project(),
                                     "artifact",
                                     "add",
                                     "logs/run.log",
                                     "--type",
                                     "log",
                                     "--mime",
                                     "text/plain",
                                     "--source-event",
                                     event_id,
                                     "--expected-revision",
                                     std::to_string(revision + 1)};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };
  // One byte below the file's size of 10.
  const ProcessRun over = add({"--max-bytes", "9"});
  EXPECT_EQ(over.exit, 1);
  EXPECT_EQ(over.err,
            "InvalidInput: invalid input: artifact source must be a regular file within the byte limit\n");
  const ProcessRun added = add({});
  ASSERT_EQ(added.exit, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("Artifact: ")) << added.out;
  EXPECT_NE(added.out.find("\nBytes: 10\n"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("\nRevision: " + std::to_string(revision + 2) + "\n"), std::string::npos);
  // "Artifact: " takes 10 characters; the prefix assertion above guards this offset.
  const std::string id = added.out.substr(10, 26);

  // The directory is listed because the test does not assume what name the stored copy gets.
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(project.root() / ".kiv" / "artifacts"))
    stored.push_back(entry);
  ASSERT_EQ(stored.size(), 1u);  // the refused import left nothing behind
  EXPECT_EQ(slurp(stored.front()), bytes);

  const ProcessRun cat = kiv({"--project", project.project(), "artifact", "cat", id});
  EXPECT_EQ(cat.exit, 0) << cat.err;
  EXPECT_EQ(cat.out, bytes);  // raw, nothing added
  const ProcessRun as_json = kiv({"--project", project.project(), "--json", "artifact", "cat", id});
  EXPECT_EQ(as_json.exit, 1);
  EXPECT_EQ(as_json.err,
            "{\"code\":\"Unsupported\",\"message\":\"operation is not implemented: JSON artifact content "
            "requires UTF-8; use artifact cat without --json for raw bytes\"}\n");

  // Both contents are 10 bytes long, so comparing sizes could not reveal the change; only the
  // digest check can.
  write_file(stored.front(), "log  line!");  // same size, other bytes
  const ProcessRun changed = kiv({"--project", project.project(), "artifact", "cat", id});
  EXPECT_EQ(changed.exit, 1);
  EXPECT_EQ(changed.err,
            "SourceConflict: source fingerprint conflict: registered content SHA256 does not match\n");
}

}  // namespace

}  // namespace records_e2e
