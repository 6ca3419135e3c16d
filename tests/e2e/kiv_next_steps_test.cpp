// What each printed step leads to: a moved project's printed rebind leaves the
// session's context within its budget; a session of finished work is no
// doctor's error; a request quoting a reviewed line is refused naming that
// line of the document; and each preview and read names what its next step
// takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "evidence_fixture.hpp"
#include "kiv_runs.hpp"
#include "printed_lines.hpp"
#include "process_run.hpp"

namespace next_steps_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::between;
using kiv_e2e::ProcessRun;
using kiv_e2e::run_printed;
using kiv_e2e::TempDir;
using kiv_e2e::write_file;

// A Git repository under care: `files` written, then `init --accept`.
class Project {
 public:
  // `accept`: whether `init --accept` runs; without it the project is only a repository.
  explicit Project(const std::vector<std::pair<std::string, std::string>>& files, bool accept = true) {
    fs::create_directories(root_);
    git_ = kiv_e2e::run_program("/usr/bin/git", {"init", "-q", root_.string()}).exit == 0;
    if (!git_) return;
    for (const auto& [name, text] : files) write_file(root_ / name, text);
    if (accept) init_ = kiv({"init", "--accept"});
  }
  bool has_git() const { return git_; }
  // The run of `init --accept`: a test asserts it, so a failed init fails the test rather than skipping it.
  const ProcessRun& init() const { return init_; }
  // The id and fingerprint of the source whose locator ends with `name`.
  std::pair<std::string, std::string> source(const std::string& name) const {
    const Json listed = Json::parse(kiv({"--json", "source", "list"}).out, nullptr, false);
    if (listed.is_object())
      for (const Json& s : listed["sources"])
        if (s.value("locator", "").ends_with("/" + name))
          return {s.value("id", ""), s.value("fingerprint", "")};
    return {};
  }
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  // `kiv` run inside the folder, as the printed lines without --project are run.
  ProcessRun kiv_here(const std::vector<std::string>& args) const {
    return kiv_e2e::run_program(KIV_BINARY, KIV_BINARY, args, kiv_e2e::Stdout::File, root_);
  }
  uint64_t revision() const {
    const Json status = Json::parse(kiv({"--json", "status"}).out, nullptr, false);
    return status.is_object() ? status.value("project_revision", uint64_t{0}) : 0;
  }
  std::string rev() const { return std::to_string(revision()); }
  const fs::path& root() const { return root_; }
  const fs::path& scratch() const { return dir_.path(); }
  void move_to(const fs::path& to) {
    fs::rename(root_, to);
    root_ = to;
  }

 private:
  TempDir dir_{"kiv-next-"};
  fs::path root_ = dir_.path() / "svc";
  bool git_ = false;
  ProcessRun init_;
};

const char* const kLedger =
    "goals:\n- {id: G-1, title: Ship, status: active, success_criteria: [It serves]}\nwork_items:\n"
    "- {id: SVC-1, title: Users table, goal: G-1, status: ready, acceptance: [Migration creates users], "
    "next_action: Write it, paths: [src/db/users.sql], depends_on: []}\n";

// Twelve decisions that govern SVC-1, each a source of its own.
std::vector<std::pair<std::string, std::string>> governed_service() {
  std::vector<std::pair<std::string, std::string>> files = {{"README.md", "# Svc\n\nA service.\n"},
                                                            {"work-ledger.yaml", kLedger}};
  for (int i = 1; i <= 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "docs/adr/%04d-use-option-%d.md", i, i);
    files.emplace_back(name, "---\nstatus: accepted\naffected_keys: [\"SVC-1\"]\n---\n# Use option " +
                                 std::to_string(i) + "\n\n## Decision\n\nWe use option " + std::to_string(i) +
                                 " for every table we add.\n");
  }
  return files;
}

// An agent mid-task whose project is moved, and moved again: the first read names the move and the rebind,
// and after each printed rebind the session's context compiles within the budget it fitted before, holding no
// change for the sources the rebind had the next read read again.
TEST(KivNextSteps, AMovedSessionsContextFitsItsBudgetAfterThePrintedRebind) {
  Project project(governed_service());
  if (!project.has_git()) GTEST_SKIP() << "git is not available";
  ASSERT_EQ(project.init().exit, 0) << project.init().err;
  const ProcessRun started =
      project.kiv({"--json", "session", "start", "--work", "SVC-1", "--claim", "--agent", "a", "--provider",
                   "p", "--model", "m", "--expected-revision", project.rev()});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = Json::parse(started.out)["session"].value("id", "");
  auto compile = [&] {
    return project.kiv({"--json", "context", "compile", "--work", "SVC-1", "--session", session});
  };
  const ProcessRun before = compile();
  ASSERT_EQ(before.exit, 0) << before.err;

  // Moved twice: a second rebind leaves the session's context as small as the first.
  for (const char* folder : {"moved", "renamed"}) {
    SCOPED_TRACE(folder);
    project.move_to(project.scratch() / folder);
    const ProcessRun status = project.kiv_here({"status"});
    EXPECT_EQ(status.exit, 1);
    EXPECT_TRUE(
        status.out.starts_with("Project organization: SourceUnreadable (the store records this project "
                               "for another folder; the sources are readable)\n"))
        << status.out;
    const std::string rebind =
        "kiv doctor repair rebind-root" +
        between(status.out, "run kiv doctor repair rebind-root", " to rebind this store");
    ASSERT_NE(rebind.find("--reason \"folder moved\""), std::string::npos) << status.out;
    const ProcessRun rebound = run_printed(rebind, project.root());
    ASSERT_EQ(rebound.exit, 0) << rebound.err;

    const ProcessRun after = compile();
    ASSERT_EQ(after.exit, 0) << after.err;
    const Json context = Json::parse(after.out);
    EXPECT_LE(context["work_context"].value("token_estimate", uint64_t{0}), 5000u);
    const std::string text = context["work_context"].value("rendered_context", "");
    EXPECT_EQ(text.find("\nBefore: {"), std::string::npos) << text;
  }
}

// A session may start on completed work, and the session that completes its work stays active until it
// ends: the doctor calls neither an error, and names the end that closes it, which then works.
TEST(KivNextSteps, ASessionOfFinishedWorkIsNoDoctorsErrorAndItsPrintedEndWorks) {
  const kiv_e2e::ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  auto rev = [&] { return std::to_string(p.revision()); };
  const ProcessRun started =
      p.run({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work", "A-1",
             "--claim", "--expected-revision", rev()});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = Json::parse(started.out)["session"].value("id", "");
  const std::string sha(40, 'a');
  const std::string report =
      "{\"version\":1,\"work_item\":\"A-1\",\"source_sha\":\"" + sha +
      "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":1700000000000,\"checks\":[{"
      "\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":[\"Works\"]}]}";
  write_file(p.project.root() / "reports" / "a1.json", report);
  ASSERT_EQ(record_report_evidence(p.project.root(), "A-1", "E-1", "reports/a1.json", report, sha), "");
  write_file(p.project.root() / "notes" / "done.json",
             "{\"version\":1,\"source_sha\":\"" + sha +
                 "\",\"minimum_level\":\"locally_verified\",\"acceptance\":[{\"criterion\":\"Works\","
                 "\"evidence\":[\"E-1\"]}],\"required_evidence\":[]}");
  const ProcessRun completed = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                      "--input", "notes/done.json", "--expected-revision", rev()});
  ASSERT_EQ(completed.exit, 0) << completed.err;

  // Between the completion and the end, and for a new session of the completed item.
  const ProcessRun again = p.run({"session", "start", "--work", "A-1", "--agent", "b", "--provider", "p",
                                  "--model", "m", "--expected-revision", rev()});
  ASSERT_EQ(again.exit, 0) << again.err;
  const std::string second = between(again.out, "Session: ", "\n");
  const ProcessRun doctor = p.run({"doctor"});
  EXPECT_EQ(doctor.exit, 0) << doctor.out;
  EXPECT_EQ(doctor.out.find("[error]"), std::string::npos) << doctor.out;
  for (const std::string& id : {session, second}) {
    SCOPED_TRACE(id);
    const std::string line = between(doctor.out, "session:" + id + " \u2014 ", "\n");
    EXPECT_NE(line.find("its work item A-1 is completed: end the session once its work is handed on (kiv "
                        "session end --session " +
                        id + " --expected-revision "),
              std::string::npos)
        << doctor.out;
  }
  std::string end = between(doctor.out, "handed on (", "), or reopen");
  const ProcessRun ended = run_printed(end.replace(0, 3, "kiv --project " + p.project.project()));
  EXPECT_EQ(ended.exit, 0) << ended.err;
}

// A reviewed ADR line that looks like a secret. A fragment edit that quotes it is refused naming that line of
// the ADR and the roads that work, as an edit that changes the line is; the first road, the change written
// without that line, previews and its printed accept writes it.
TEST(KivNextSteps, ARequestQuotingAReviewedLineIsRefusedNamingThatLineOfTheDocument) {
  const std::string adr = "docs/adr/0001-coins.md";
  Project project(
      {{"README.md", "# Svc\n\nA service.\n"},
       {"work-ledger.yaml", kLedger},
       {adr,
        "---\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Use coins\n\n## Decision\n\nWe mint "
        "coins so:\n\n    token := sdk.NewCoin(denom, amount)\n\nThat is all.\n"}},
      false);
  if (!project.has_git()) GTEST_SKIP() << "git is not available";
  const fs::path draft = project.scratch() / "review.json";
  ASSERT_EQ(project.kiv({"intake", "review", "--source", adr, "--write-draft", draft.string()}).exit, 0);
  Json review = Json::parse(kiv_e2e::slurp(draft));
  review["reviewer"] = "ana";
  review["reviewed_at"] = 1767225600000;
  for (const Json& finding : review["assessment"]["findings"])
    review["decisions"].push_back({{"finding_id", finding["id"]}, {"reason", "a public example"}});
  write_file(draft, review.dump());
  ASSERT_EQ(project.kiv({"intake", "review", "--from-review", draft.string()}).exit, 0);
  ASSERT_EQ(project.kiv({"init", "--accept"}).exit, 0);
  const std::pair<std::string, std::string> source = project.source("0001-coins.md");
  const std::string& id = source.first;
  const std::string& fingerprint = source.second;
  ASSERT_FALSE(id.empty());
  auto edit = [&](const std::string& key, const std::string& before, const std::string& after) {
    write_file(project.root() / "requests" / (key + ".json"),
               Json{{"version", 1},
                    {"request_key", key},
                    {"change",
                     {{"operation", "edit"},
                      {"source_id", id},
                      {"source_fingerprint", fingerprint},
                      {"edit", {{"kind", "fragment"}, {"before", before}, {"after", after}}}}}}
                   .dump(2));
    return project.kiv({"document", "change", "--input", "requests/" + key + ".json"});
  };
  const std::string road =
      "edit the file itself, then run kiv intake review --source " + adr +
      " --write-draft review.json, fill in the draft and record it with kiv intake review "
      "--from-review review.json\n";
  const ProcessRun quoting = edit("quoting", "We mint coins so:\n\n    token := sdk.NewCoin(denom, amount)\n",
                                  "We mint coins like this:\n\n    token := sdk.NewCoin(denom, amount)\n");
  EXPECT_EQ(quoting.exit, 1);
  EXPECT_NE(quoting.err.find("; the request quotes line 11 of " + adr + ", which holds it: "),
            std::string::npos)
      << quoting.err;
  EXPECT_NE(quoting.err.find("Write the change without that line in its before and after"),
            std::string::npos);
  EXPECT_TRUE(quoting.err.ends_with(road)) << quoting.err;
  EXPECT_EQ(quoting.err.find("quoting.json"), std::string::npos) << quoting.err;
  const ProcessRun changing = edit("changing", "(denom, amount)", "(denom, amt)");
  EXPECT_EQ(changing.exit, 1);
  EXPECT_NE(changing.err.find("; line 11 of " + adr + " holds it and no content review covers it there"),
            std::string::npos)
      << changing.err;
  EXPECT_TRUE(changing.err.ends_with(road)) << changing.err;

  const ProcessRun without = edit("without", "We mint coins so:\n", "We mint coins like this:\n");
  ASSERT_EQ(without.exit, 0) << without.err;
  const ProcessRun accepted = run_printed(between(without.out, "\nAccept: ", "\n"), project.root());
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_NE(kiv_e2e::slurp(project.root() / adr).find("We mint coins like this:"), std::string::npos);

  // Deleting the line: a fragment has to quote it, and its refusal names the edit that deletes it, the
  // document's whole new text without it, which previews and whose printed accept writes it.
  const auto [now_id, now_fingerprint] = project.source("0001-coins.md");
  auto change = [&](const std::string& key, const Json& document_edit) {
    write_file(project.root() / "requests" / (key + ".json"), Json{{"version", 1},
                                                                   {"request_key", key},
                                                                   {"change",
                                                                    {{"operation", "edit"},
                                                                     {"source_id", now_id},
                                                                     {"source_fingerprint", now_fingerprint},
                                                                     {"edit", document_edit}}}}
                                                                  .dump(2));
    return project.kiv({"document", "change", "--input", "requests/" + key + ".json"});
  };
  const std::string line = "\n    token := sdk.NewCoin(denom, amount)\n";
  const ProcessRun deleting = change("deleting", {{"kind", "fragment"}, {"before", line}, {"after", "\n"}});
  EXPECT_EQ(deleting.exit, 1);
  EXPECT_NE(deleting.err.find("; to delete that line, give the document's whole new text without it in an "
                              "edit of kind replace ({\"kind\": \"replace\", \"text\": ...}, shown in "
                              "docs/INPUTS.md), or edit the file itself"),
            std::string::npos)
      << deleting.err;
  std::string text = kiv_e2e::slurp(project.root() / adr);
  text.replace(text.find(line), line.size(), "\n");
  const ProcessRun replacing = change("replacing", {{"kind", "replace"}, {"text", text}});
  ASSERT_EQ(replacing.exit, 0) << replacing.err;
  ASSERT_EQ(run_printed(between(replacing.out, "\nAccept: ", "\n"), project.root()).exit, 0);
  EXPECT_EQ(kiv_e2e::slurp(project.root() / adr), text);
}

// Each preview and read names what its next step takes, beside the lines it always prints, and the line it
// prints does what it says.
TEST(KivNextSteps, EachPreviewAndReadNamesWhatItsNextStepTakes) {
  Project project({{"README.md", "# Svc\n\nA service.\n"}, {"work-ledger.yaml", kLedger}}, false);
  if (!project.has_git()) GTEST_SKIP() << "git is not available";
  const std::string kiv = "kiv --project " + project.root().string();
  // The first init: the line that accepts its plan stands first, above the plan.
  const ProcessRun init = project.kiv({"init"});
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("{\n  \"accept_command\": ")) << init.out.substr(0, 200);
  const std::string accept_init = Json::parse(init.out).value("accept_command", "");
  EXPECT_TRUE(accept_init.starts_with(kiv + " init --accept --expected-preview sha256:")) << accept_init;
  ASSERT_EQ(run_printed(accept_init).exit, 0);

  // A complete context: its text, then its hash and count, which the JSON gives as well.
  const ProcessRun text = project.kiv({"context", "compile", "--work", "SVC-1", "--detached"});
  ASSERT_EQ(text.exit, 0) << text.err;
  const Json json =
      Json::parse(project.kiv({"--json", "context", "compile", "--work", "SVC-1", "--detached"}).out);
  const Json& work = json["work_context"];
  EXPECT_EQ(text.out, work.value("rendered_context", "") + "\nCONTEXT COMPLETE; context hash " +
                          work.value("context_hash", "") + " (" +
                          std::to_string(work.value("token_estimate", 0)) +
                          " of 5000 tokens): a checkpoint of this context names that hash\n");

  // A creation preview has no key and no receipt yet, and says what the accept brings.
  const ProcessRun created = project.kiv({"work", "create", "--request-key", "k-1", "--title", "Add orders"});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string key = between(created.out, "\nNew work key: ", "\n");
  EXPECT_TRUE(
      created.out.starts_with("Work creation: \"preview\"\nWork key: null\nReceipt: null\nNot yet: a preview "
                              "has no work key and no receipt; the accept below creates " +
                              key + " and writes its receipt\n"))
      << created.out;

  // A host preview writes its fingerprint as the others are written; the bare form its JSON gives is
  // accepted as well.
  const std::string ledger_fingerprint = project.source("work-ledger.yaml").second;
  write_file(project.root() / "requests/save.json",
             Json{{"version", 1},
                  {"request_key", "save-1"},
                  {"actor", {{"host", "editor"}, {"subject", "ana"}, {"origin", "ai_accepted"}}},
                  {"reason", "Saved"},
                  {"change",
                   {{"operation", "fields"},
                    {"kind", "work_item"},
                    {"target", "SVC-1"},
                    {"source_fingerprint", ledger_fingerprint},
                    {"fields", {{"title", "Users tables"}}}}}}
                 .dump());
  const ProcessRun host = project.kiv({"host", "preview", "--input", "requests/save.json"});
  ASSERT_EQ(host.exit, 0) << host.err;
  const Json host_json =
      Json::parse(project.kiv({"--json", "host", "preview", "--input", "requests/save.json"}).out);
  const std::string bare = host_json["preview"].value("fingerprint", "");
  ASSERT_EQ(bare.size(), 64u) << host_json.dump();
  EXPECT_EQ(between(host.out, "Preview fingerprint: ", "\n"), "sha256:" + bare) << host.out;
  EXPECT_EQ(project
                .kiv({"host", "save", "--input", "requests/save.json", "--expected-preview", bare,
                      "--expected-revision", project.rev()})
                .exit,
            0);

  // A completion's verification: its JSON, then the evidence to record and the completion input.
  const std::string sha(40, 'a');
  write_file(
      project.root() / "reports/svc1.json",
      "{\"version\":1,\"work_item\":\"SVC-1\",\"source_sha\":\"" + sha +
          "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":1700000000000,\"checks\":[{"
          "\"name\":\"unit\",\"passed\":true,\"details\":\"ok\",\"criteria\":[\"Migration creates "
          "users\"]}]}");
  const ProcessRun prepared =
      project.kiv({"work", "prepare-completion", "SVC-1", "--report", "reports/svc1.json", "--evidence-key",
                   "E-1", "--source-sha", sha});
  ASSERT_EQ(prepared.exit, 0) << prepared.err;
  EXPECT_NE(prepared.out.find("\n}\nEvidence to record: \"E-1\" (\"locally_verified\") of the report "
                              "\"reports/svc1.json\", sha256 \""),
            std::string::npos)
      << prepared.out;
  EXPECT_NE(prepared.out.find("\nCompletion input of \"SVC-1\", for kiv work complete --input once the "
                              "evidence is recorded: {\"acceptance\":[{\"criterion\":\"Migration creates "
                              "users\",\"evidence\":[\"E-1\"]}]"),
            std::string::npos)
      << prepared.out;

  // A full page of sessions says more may follow, and the line that shows them.
  for (const char* agent : {"a", "b", "c"})
    ASSERT_EQ(project
                  .kiv({"session", "start", "--agent", agent, "--provider", "p", "--model", "m",
                        "--expected-revision", project.rev()})
                  .exit,
              0);
  const ProcessRun page = project.kiv({"session", "list", "--limit", "2"});
  const std::string more = between(page.out, "Sessions: 2 (limit 2); more may follow: ", "\n");
  EXPECT_EQ(more, kiv + " session list --limit 4") << page.out;
  EXPECT_TRUE(run_printed(more).out.starts_with("Sessions: 3 (limit 4)\n"));

  // The source configuration and host hook previews: the line that accepts each stands first.
  std::string manifest = kiv_e2e::slurp(project.root() / ".kiv/project.toml");
  manifest.replace(manifest.find("context_profile = \"minimal\""), 27, "context_profile = \"standard\"");
  write_file(project.scratch() / "project.toml", manifest);
  const ProcessRun configure =
      project.kiv({"source", "configure", "--manifest", (project.scratch() / "project.toml").string()});
  ASSERT_EQ(configure.exit, 0) << configure.err;
  EXPECT_TRUE(configure.out.starts_with("{\n  \"accept_command\": ")) << configure.out.substr(0, 200);
  const Json configuring = Json::parse(configure.out);
  EXPECT_EQ(configuring.value("accept_command", ""),
            kiv + " source configure --manifest " + (project.scratch() / "project.toml").string() +
                " --accept --expected-preview " + configuring["preview"].value("fingerprint", ""));
  EXPECT_EQ(run_printed(configuring.value("accept_command", "")).exit, 0);
  const ProcessRun hooks = project.kiv({"client", "install", "--client", "codex", "--work", "SVC-1"});
  ASSERT_EQ(hooks.exit, 0) << hooks.err;
  const std::string install = Json::parse(hooks.out).value("accept_command", "");
  EXPECT_EQ(install, kiv + " client install --client codex --work SVC-1 --accept");
  EXPECT_FALSE(fs::exists(project.root() / ".codex/hooks.json"));
  EXPECT_EQ(run_printed(install).exit, 0);
  EXPECT_TRUE(fs::exists(project.root() / ".codex/hooks.json"));

  // A copy beside the live folder: the next action is the copy's, not the rebind of a moved folder.
  const fs::path copy = project.scratch() / "copy";
  fs::copy(project.root(), copy, fs::copy_options::recursive);
  const ProcessRun copied = kiv_e2e::run_program(KIV_BINARY, {"--project", copy.string(), "status"});
  EXPECT_EQ(copied.exit, 1);
  const std::string next = between(copied.out, "\nNext: ", "\n");
  EXPECT_NE(next.find("this folder is a copy"), std::string::npos) << copied.out;
  EXPECT_EQ(next.find("rebind a moved folder"), std::string::npos) << copied.out;
}

}  // namespace
}  // namespace next_steps_e2e
