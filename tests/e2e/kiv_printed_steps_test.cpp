// The steps the programs print, followed as printed: a refusal's budget, the
// start a refused resume names, the hash an incomplete compile gives a
// checkpoint, the accept line of a preview and the place a review draft went.
// Each test reads only what `kiv` printed and runs the line it names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "printed_lines.hpp"
#include "process_run.hpp"

namespace printed_steps_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::between;
using kiv_e2e::ProcessRun;
using kiv_e2e::run_printed;
using kiv_e2e::TempDir;
using kiv_e2e::write_file;

// A service repository that `init --accept` brought under care: a TODO table of
// SVC-1..SVC-3 and twenty ADRs, eleven governing SVC-2, each its own source.
// Its intake goal is still a draft: every work context has that one gap.
class ServiceProject {
 public:
  ServiceProject() {
    fs::create_directories(root_);
    git = kiv_e2e::run_program("/usr/bin/git", {"init", "-q", root_.string()});
    if (git.exit != 0) return;
    write_file(root_ / "TODO.md",
               "# TODO\n\n| id | title | status | acceptance | next_action |\n|---|---|---|---|---|\n"
               "| SVC-1 | Accept orders | ready | Orders are stored | Add the route |\n"
               "| SVC-2 | Validate orders | ready | Bad orders get 400 | Add the schema |\n"
               "| SVC-3 | Ship orders | ready | Orders leave | Call the carrier |\n");
    for (int i = 1; i <= 20; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "docs/adr/%04d-use-option-%d.md", i, i);
      write_file(root_ / name, "---\nstatus: accepted\naffected_keys: [\"" +
                                   std::string(i <= 11 ? "SVC-2" : "SVC-1") + "\"]\n---\n# " +
                                   std::to_string(i) + ". Use option " + std::to_string(i) +
                                   "\n\n## Decision\n\nWe use option " + std::to_string(i) + ".\n");
    }
    write_file(root_ / "README.md", "# Orders\n\nA small service.\n");
    accepted = kiv({"init", "--accept"});
  }
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  uint64_t revision() const {
    const Json status = Json::parse(kiv({"--json", "status"}).out, nullptr, false);
    return status.is_object() ? status.value("project_revision", uint64_t{0}) : 0;
  }
  const fs::path& root() const { return root_; }

  // A test skips where `git` failed, and fails where `accepted` did.
  ProcessRun git;
  ProcessRun accepted;

 private:
  TempDir dir_{"kiv-steps-"};
  fs::path root_ = dir_.path() / "orders";
};

// What a fresh project holds is no news: the first detached compile fits the
// default budget, its delta names the first projections in one line, and a
// budget too small is refused with the budget that fits, which then compiles.
TEST(KivPrintedSteps, AFreshProjectsFirstCompileFitsAndARefusedBudgetNamesOneThatFits) {
  const ServiceProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const ProcessRun compiled = project.kiv({"--json", "context", "compile", "--work", "SVC-2", "--detached"});
  ASSERT_EQ(compiled.err.find("BudgetExceeded"), std::string::npos) << compiled.err;
  const Json context = Json::parse(compiled.out, nullptr, false);
  ASSERT_TRUE(context.is_object()) << compiled.out;
  const Json& work = context["work_context"];
  EXPECT_LE(work.value("token_estimate", uint64_t{0}), 5000u);
  const std::string text = work.value("rendered_context", "");
  EXPECT_EQ(text.find("\nBefore: null\nAfter: {"), std::string::npos) << text;
  // Every source was first projected after revision 0, the project start.
  const Json listed = Json::parse(project.kiv({"--json", "source", "list"}).out, nullptr, false);
  EXPECT_NE(text.find("\n[first-projections]\nFirst projections after revision 0: " +
                      std::to_string(listed["sources"].size()) + " sources ("),
            std::string::npos)
      << text;
  // All eleven governing decisions are there in full.
  size_t decisions = 0;
  for (size_t at = text.find("\n[decision:"); at != std::string::npos; at = text.find("\n[decision:", at + 1))
    ++decisions;
  EXPECT_EQ(decisions, 11u);

  const ProcessRun refused =
      project.kiv({"context", "compile", "--work", "SVC-2", "--detached", "--budget", "1000"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(refused.err.starts_with("BudgetExceeded: context budget exceeded: required ")) << refused.err;
  const std::string fits = between(refused.err, "(--budget ", ")");
  ASSERT_FALSE(fits.empty()) << refused.err;
  const ProcessRun again =
      project.kiv({"context", "compile", "--work", "SVC-2", "--detached", "--budget", fits});
  EXPECT_EQ(again.err.find("BudgetExceeded"), std::string::npos) << again.err;
  EXPECT_TRUE(again.out.starts_with("Project: orders [")) << again.out;
}

// An agent in text mode: the incomplete compile's refusal gives the context
// hash its checkpoint names; after the hand-off the resume is refused for the
// context's gap, and names the repair and the start that works; a resume from
// a session that still runs names its end first.
TEST(KivPrintedSteps, ARefusedResumeNamesTheStartThatWorks) {
  const ServiceProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const std::string kiv = "kiv --project " + project.root().string();
  ASSERT_EQ(project
                .kiv({"session", "start", "--work", "SVC-2", "--claim", "--agent", "a", "--provider", "p",
                      "--model", "m", "--expected-revision", std::to_string(project.revision())})
                .exit,
            0);

  const ProcessRun compiled = project.kiv({"context", "compile", "--work", "SVC-2"});
  EXPECT_EQ(compiled.exit, 1);
  const std::string hash = between(compiled.err, "; context hash ", " (");
  ASSERT_EQ(hash.size(), 64u) << compiled.err;
  EXPECT_NE(compiled.err.find(" of 5000 tokens): a checkpoint of this context names that hash. "),
            std::string::npos)
      << compiled.err;
  const std::vector<std::string> checkpoint = {
      "session",       "checkpoint",    "--digest",
      "Read the ADRs", "--next-action", "Add the schema",
      "--open-loop",   "tests",         "--expected-project-revision"};
  auto save = [&](const std::string& with_hash) {
    std::vector<std::string> line = checkpoint;
    line.push_back(std::to_string(project.revision()));
    line.insert(line.end(), {"--context-hash", with_hash});
    return project.kiv(line);
  };
  const ProcessRun invented = save("from-memory");
  EXPECT_EQ(invented.exit, 1);
  EXPECT_NE(invented.err.find("context_hash is not the 64 hex digits of a context hash: pass the "
                              "work_context.context_hash of the context you last used (kiv --json context "
                              "compile prints it)"),
            std::string::npos)
      << invented.err;
  ASSERT_EQ(save(hash).exit, 0);
  const ProcessRun handed =
      project.kiv({"work", "handoff", "SVC-2", "--expected-revision", std::to_string(project.revision())});
  ASSERT_EQ(handed.exit, 0) << handed.err;
  const std::string closed = between(handed.out, "Handoff: ", " ->");

  auto resume = [&](const std::string& from, const std::string& agent) {
    return project.kiv({"session", "resume", "--from-session", from, "--claim", "--agent", agent,
                        "--provider", "p", "--model", "m", "--expected-revision",
                        std::to_string(project.revision())});
  };
  const uint64_t before = project.revision();
  const ProcessRun refused = resume(closed, "b");
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(refused.out.starts_with("Resume: not created; preflight incomplete\n")) << refused.out;
  EXPECT_TRUE(
      refused.err.starts_with("ContextIncomplete: context incomplete: resume preflight is incomplete; no "
                              "successor session was created; its gaps: goal_state_incomplete ["))
      << refused.err;
  EXPECT_NE(refused.err.find("Run kiv intake inspect --json"), std::string::npos) << refused.err;
  EXPECT_EQ(project.revision(), before);
  const std::string start = between(refused.err, "start the work without the resume: ", " (session ");
  EXPECT_EQ(start, kiv +
                       " session start --work SVC-2 --claim --agent b --provider p --model m "
                       "--expected-revision " +
                       std::to_string(before));
  EXPECT_NE(refused.err.find("(session " + closed +
                             " is closed: a checkpoint of this context goes in the "
                             "session you start)"),
            std::string::npos)
      << refused.err;
  const ProcessRun started = run_printed(start);
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string running = between(started.out, "Session: ", "\n");

  // The session b started still runs: its end comes first, then the start one revision later.
  const ProcessRun again = resume(running, "c");
  EXPECT_EQ(again.exit, 1);
  const std::string end = between(again.err, "end session " + running + " (", "), then ");
  const std::string after = between(again.err, "), then " + kiv + " session start", ". Required context");
  ASSERT_FALSE(end.empty() || after.empty()) << again.err;
  ASSERT_EQ(run_printed(end).exit, 0) << end;
  const ProcessRun taken = run_printed(kiv + " session start" + after);
  EXPECT_EQ(taken.exit, 0) << taken.err;
}

// A text preview names its fingerprint and the line that accepts exactly it,
// after the command's own line; that line writes the change.
TEST(KivPrintedSteps, APreviewsAcceptLineWritesItsChange) {
  const ServiceProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  auto sources = [&] { return Json::parse(project.kiv({"--json", "source", "list"}).out, nullptr, false); };
  std::string ledger_id, ledger_fingerprint;
  const Json listed = sources();
  for (const Json& s : listed["sources"])
    if (s.value("locator", "").ends_with("/TODO.md")) {
      ledger_id = s.value("id", "");
      ledger_fingerprint = s.value("fingerprint", "");
    }
  ASSERT_FALSE(ledger_id.empty());
  write_file(project.root() / "requests/adr.json",
             R"({"version":1,"request_key":"draft-adr-21","change":{"operation":"create_draft",)"
             R"("path":"docs/adr/0021-use-a-queue.md","title":"Use a queue","body":"Why.\n"}})");
  write_file(
      project.root() / "requests/rename.json",
      R"({"version":1,"request_key":"rename-1","actor":{"host":"kiv-cli","subject":"ana","origin":"human"},)"
      R"("reason":"Clearer","change":{"kind":"ledger","source_id":")" +
          ledger_id + R"(","source_fingerprint":")" + ledger_fingerprint +
          R"(","operations":[{"operation":"fields","target":"SVC-1","fields":{"title":"Take orders"}}]}})");
  write_file(
      project.root() / "requests/save.json",
      R"({"version":1,"request_key":"save-1","actor":{"host":"editor","subject":"ana","origin":"human"},)"
      R"("reason":"Saved","change":{"operation":"fields","kind":"work_item","target":"SVC-3",)"
      R"("source_fingerprint":"FP","fields":{"title":"Send orders"}}})");
  struct Case {
    std::vector<std::string> preview;
    std::string line;    // the command's own first line
    std::string accept;  // the accept line's command, after `kiv --project ROOT`
    std::string written;
  };
  const Case cases[] = {
      {{"document", "change", "--input", "requests/adr.json"},
       "Document change: \"preview\"\n",
       "document change --input requests/adr.json --accept",
       "docs/adr/0021-use-a-queue.md"},
      {{"batch", "change", "--input", "requests/rename.json"},
       "Batch change: \"preview\"\nReceipt: null\n",
       "batch change --input requests/rename.json --accept",
       "TODO.md"},
      {{"host", "preview", "--input", "requests/save.json"},
       "Host save: \"preview\"\n",
       "host save --input requests/save.json",
       "TODO.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preview[0]);
    if (c.preview[0] == "host") {
      // Saved against the ledger as the batch left it.
      std::string request = kiv_e2e::slurp(project.root() / "requests/save.json");
      const Json now = sources();
      for (const Json& s : now["sources"])
        if (s.value("id", "") == ledger_id)
          request.replace(request.find("\"FP\""), 4, s["fingerprint"].dump());
      write_file(project.root() / "requests/save.json", request);
    }
    const ProcessRun preview = project.kiv(c.preview);
    ASSERT_EQ(preview.exit, 0) << preview.err;
    ASSERT_TRUE(preview.out.starts_with(c.line + "Preview fingerprint: ")) << preview.out;
    const std::string fingerprint = between(preview.out, "Preview fingerprint: ", "\n");
    const std::string accept = between(preview.out, "\nAccept: ", "\n");
    // Every byte: each fingerprint written as "sha256:" and its digits (a host save's view holds the bare
    // digits), and the line that accepts exactly it.
    EXPECT_TRUE(fingerprint.starts_with("sha256:")) << fingerprint;
    EXPECT_EQ(preview.out, c.line + "Preview fingerprint: " + fingerprint + "\nAccept: kiv --project " +
                               project.root().string() + " " + c.accept + " --expected-preview " +
                               fingerprint + " --expected-revision " + std::to_string(project.revision()) +
                               "\n");
    const std::string before = kiv_e2e::slurp(project.root() / c.written);
    const ProcessRun accepted = run_printed(accept);
    ASSERT_EQ(accepted.exit, 0) << accepted.err;
    EXPECT_EQ(accepted.out.substr(0, accepted.out.find('\n')),
              c.line.substr(0, c.line.find(':')) + ": \"completed\"");
    EXPECT_NE(kiv_e2e::slurp(project.root() / c.written), before);
  }
  EXPECT_NE(kiv_e2e::slurp(project.root() / "TODO.md").find("| SVC-3 | Send orders |"), std::string::npos);
}

// A review draft written into the project says so, and where; one written outside does not.
TEST(KivPrintedSteps, AReviewDraftInsideTheProjectSaysWhereItWent) {
  const ServiceProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  write_file(project.root() / "notes.md", "token = \"abcd1234efgh5678ijkl\"\n");
  const ProcessRun inside = kiv_e2e::run_program(
      KIV_BINARY, {"intake", "review", "--source", "notes.md", "--write-draft", "review.json"},
      project.root());
  ASSERT_EQ(inside.exit, 0) << inside.err;
  const Json shown = Json::parse(inside.out, nullptr, false);
  EXPECT_EQ(shown.value("draft_path", ""), (project.root() / "review.json").string());
  EXPECT_EQ(
      shown.value("draft_note", ""),
      "the draft was written inside the project, at review.json; it is no project source: keep it out of "
      "commits and remove it once intake review --from-review review.json has archived the review, or "
      "write drafts under .kiv/intake or outside the project");
  EXPECT_TRUE(fs::exists(project.root() / "review.json"));

  const TempDir elsewhere("kiv-steps-draft-");
  const fs::path outside = elsewhere.path() / "review.json";
  const ProcessRun out =
      project.kiv({"intake", "review", "--source", "notes.md", "--write-draft", outside.string()});
  ASSERT_EQ(out.exit, 0) << out.err;
  const Json written = Json::parse(out.out, nullptr, false);
  EXPECT_EQ(written.value("draft_path", ""), outside.string());
  EXPECT_FALSE(written.contains("draft_note"));
}

}  // namespace
}  // namespace printed_steps_e2e
