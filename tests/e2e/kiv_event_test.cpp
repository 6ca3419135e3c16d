// The event commands through the built `kiv`: an append printed as recorded
// and judged by the store, appends racing at one revision, and the history
// read beside a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kiv_runs.hpp"

namespace event_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// The revision read at the start is used to the end: a refused append must leave it unchanged, so
// the closing append can still name it and is the one that moves it on.
TEST(KivEvent, AppendPrintsTheEventAndTheStoreJudgesItsPayloadAndImportance) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "events";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  const uint64_t revision = project_revision(project);
  const std::string expected = std::to_string(revision);

  auto append = [&](std::vector<std::string> more, const std::string& at) {
    std::vector<std::string> args = {
        "--project",           project, "event", "append", "--type", "agent.note", "--summary", "s",
        "--expected-revision", at};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };

  // The revision before the current one must be refused as stale, for example 6 when the project
  // stands at 7. The subtraction needs a revision of at least 1, since a uint64_t at 0 would wrap
  // to its largest value.
  const ProcessRun stale = append({}, std::to_string(revision - 1));
  EXPECT_EQ(stale.exit, 1);
  EXPECT_TRUE(stale.err.starts_with("RevisionConflict: ")) << stale.err;

  write_file(root / "array.json", "[1, 2]");
  write_file(root / "reserved.json", "{\"mcp_operation_id\": \"x\"}");
  write_file(root / "broken.json", "{");
  struct Refusal {
    std::vector<std::string> more;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--payload", "array.json"}, "object"},
      {{"--payload", "reserved.json"}, "MCP operation correlation is reserved for the runtime"},
      {{"--payload", "broken.json"}, "InvalidInput: invalid input: event payload: "},
      {{"--importance", "urgent"}, "importance"},
  };
  for (const auto& r : refusals) {
    const ProcessRun refused = append(r.more, expected);
    EXPECT_EQ(refused.exit, 1) << r.more.back();
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
  EXPECT_EQ(project_revision(project), revision);  // nothing refused was appended

  const ProcessRun appended = append({}, expected);
  ASSERT_EQ(appended.exit, 0) << appended.err;
  // "Event: " takes 7 characters and the event id 26, so the text after the id begins at offset
  // 33. The length is asserted first because substr throws when the offset lies beyond the end of
  // the output.
  ASSERT_GT(appended.out.size(), 33u) << appended.out;
  EXPECT_TRUE(appended.out.starts_with("Event: ")) << appended.out;
  EXPECT_EQ(appended.out.substr(33),
            " (agent.note)\nSummary: s\nRevision: " + std::to_string(revision + 1) + "\n")
      << appended.out;
}

// A payload file's texts are judged as the same payload is judged from a tool: an assignment without a
// value and a value-free declaration are no secret there either, and a private or encryption key is one
// however its value reads.
TEST(KivEvent, APayloadFileGetsTheVerdictItsTextsGetEverywhere) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "verdicts";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  const std::string hex(64, 'a');
  struct Payload {
    std::string detail;
    bool accepted;
  };
  const Payload payloads[] = {
      {"password=", true},
      {"interface C { password: string; token?: string | null }", true},
      {"private_key: " + hex, false},
      {"encryption_key: " + hex, false},
  };
  // The revision is read again for each payload, because an accepted one moves it on and the next
  // append would otherwise be refused as stale rather than judged by its text.
  for (const Payload& p : payloads) {
    SCOPED_TRACE(p.detail);
    // The detail is spliced into the JSON unescaped, so an entry of the table must hold no double
    // quote, backslash or line break.
    write_file(root / "payload.json", "{\"detail\": \"" + p.detail + "\"}");
    const ProcessRun run =
        kiv({"--project", project, "event", "append", "--type", "agent.note", "--summary", "s", "--payload",
             "payload.json", "--expected-revision", std::to_string(project_revision(project))});
    EXPECT_EQ(run.exit, p.accepted ? 0 : 1) << run.err;
    if (!p.accepted) {
      EXPECT_NE(run.err.find("sensitive content is not accepted"), std::string::npos) << run.err;
    }
  }
}

TEST(KivEvent, ConcurrentAppendsAtOneRevisionCommitExactlyOne) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "race";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  const std::string expected = std::to_string(project_revision(project));

  constexpr int kWriters = 8;
  // Sized before the threads start, so each writer fills only its own element and no lock is
  // needed. The results are read after the joins.
  std::vector<ProcessRun> runs(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      runs[i] = kiv({"--project", project, "event", "append", "--type", "agent.note", "--summary",
                     "writer " + std::to_string(i), "--expected-revision", expected});
    });
  }
  for (auto& w : writers) w.join();
  // A run that fails in some other way is counted in neither sum, so one append and seven
  // conflicts together account for all eight writers.
  int appended = 0;
  int conflicts = 0;
  for (const auto& run : runs) {
    if (run.exit == 0) ++appended;
    if (run.exit == 1 && run.err.starts_with("RevisionConflict: ")) ++conflicts;
  }
  EXPECT_EQ(appended, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(project_revision(project), std::stoull(expected) + 1);
  const ProcessRun check = kiv({"--project", project, "doctor", "--database-only"});
  EXPECT_NE(check.out.find("\nIntegrity: ok\n"), std::string::npos) << check.out;
}

// A writer commits event after event while history is read: every read prints
// a whole page, or fails RevisionConflict having printed nothing.
TEST(KivEvent, HistoryBesideAWriterIsPrintedWholeOrRefused) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "busy";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  std::atomic<bool> reading{true};
  // The first revision is read while the lambda is built, before the thread starts. The copy is
  // the writer's own, and mutable lets it count on from there.
  std::thread writer([&, revision = project_revision(project)]() mutable {
    for (int i = 0; i < 20 && reading; ++i) {
      const ProcessRun run = kiv({"--project", project, "event", "append", "--type", "agent.note",
                                  "--summary", "note", "--expected-revision", std::to_string(revision)});
      // Only a committed append moves the count on. After a failed one the next turn tries the
      // same revision again, within the limit of 20 turns.
      if (run.exit == 0) ++revision;
    }
  });
  // The checks in this loop are EXPECT, which carries on after a failure. An ASSERT would return
  // with the writer still joinable, and destroying such a thread ends the whole test program.
  for (int i = 0; i < 8; ++i) {
    const ProcessRun read = kiv({"--project", project, "--json", "event", "history", "--limit", "1000"});
    if (read.exit == 0) {
      EXPECT_TRUE(read.out.starts_with("{\n") && read.out.ends_with("\n}\n")) << read.out;
    } else {
      EXPECT_EQ(read.exit, 1);
      EXPECT_EQ(read.out, "");
      EXPECT_TRUE(read.err.starts_with("{\"code\":\"RevisionConflict\",")) << read.err;
    }
  }
  // Cleared before the join, so the writer stops after its current append instead of going through
  // the rest of its 20 turns.
  reading = false;
  writer.join();
}

}  // namespace

}  // namespace event_e2e
