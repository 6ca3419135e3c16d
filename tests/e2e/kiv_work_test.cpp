// The work commands through the built `kiv` as an agent chains them: the
// output of one step is the input of the next, and a refusal says what stands
// in the way and what to do.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/testing/input_examples.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::TempDir;

using kiv_e2e::write_file;

Json parsed(const ProcessRun& run) {
  return kiv_e2e::parsed_output(run);
}

const std::string kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  W-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start one}\n"
    "  W-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works too], next_action: Start two}\n";

// A project with a YAML ledger, brought under care with an explicit manifest.
class WorkProject {
 public:
  // Beside the ledger, a decisions folder "adr" that holds no decision yet.
  WorkProject() {
    write_file(root_ / "work.yaml", kLedger);
    write_file(root_ / "adr" / ".keep.md", "");
    write_file(dir_.path() / "m.toml",
               "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
               "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
               "[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\nadapter = "
               "\"markdown-directory-v1\"\n");
    const ProcessRun init = kiv({"init", "--manifest", (dir_.path() / "m.toml").string(), "--accept"});
    EXPECT_EQ(init.exit, 0) << init.err << init.out;
  }
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  uint64_t revision() const {
    const Json status = parsed(kiv({"--json", "status"}));
    return status.value("project_revision", uint64_t{0});
  }
  // Starts a session on `work` that claims it; its id.
  std::string start_claiming(const std::string& work) const {
    const ProcessRun started =
        kiv({"--json", "session", "start", "--work", work, "--agent", "agent", "--provider", "p", "--model",
             "m", "--claim", "--expected-revision", std::to_string(revision())});
    EXPECT_EQ(started.exit, 0) << started.err;
    return parsed(started)["session"].value("id", "");
  }
  void write(const std::string& path, const std::string& bytes) const { write_file(root_ / path, bytes); }
  const fs::path& root() const { return root_; }

 private:
  TempDir dir_{"kiv-work-"};
  fs::path root_ = dir_.path() / "p";
};

// The evidence `work prepare-completion` prints is what `evidence add --input`
// records, as it stands.
TEST(KivWork, ThePreparedEvidenceIsRecordedAsItStands) {
  WorkProject project;
  const std::string sha(40, 'a');
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  project.write(
      "reports/r.json",
      "{\"version\":1,\"work_item\":\"W-1\",\"source_sha\":\"" + sha +
          "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":" + std::to_string(now - 1000) +
          ",\"checks\":[{\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":["
          "\"Works\"]}]}");
  const ProcessRun prepared = project.kiv({"--json", "work", "prepare-completion", "W-1", "--report",
                                           "reports/r.json", "--evidence-key", "E-1", "--source-sha", sha});
  ASSERT_EQ(prepared.exit, 0) << prepared.err;
  const Json preparation = parsed(prepared);
  ASSERT_TRUE(preparation.contains("evidence")) << prepared.out;
  project.write("evidence.json", preparation["evidence"].dump(2));
  const ProcessRun added = project.kiv({"--json", "evidence", "add", "--input", "evidence.json",
                                        "--expected-revision", std::to_string(project.revision())});
  ASSERT_EQ(added.exit, 0) << added.err;
  const Json recorded = parsed(added)["evidence"];
  EXPECT_EQ(recorded.value("external_key", ""), "E-1");
  EXPECT_EQ(recorded.value("sha256", ""), preparation.value("report_sha256", "?"));
  EXPECT_TRUE(recorded["work_item_id"].is_string()) << added.out;
  EXPECT_TRUE(recorded["branch_id"].is_null()) << added.out;
}

// A claim through a session started for another work item says whose the
// session is and what to do, instead of that no session exists.
TEST(KivWork, AClaimThroughAnotherItemsSessionNamesThatItem) {
  WorkProject project;
  const std::string session = project.start_claiming("W-1");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(project.kiv({"session", "show", session}).out.find("(active)"), std::string::npos);
  const ProcessRun claim = project.kiv({"work", "claim", "W-2", "--session", session, "--expected-revision",
                                        std::to_string(project.revision())});
  EXPECT_EQ(claim.exit, 1);
  EXPECT_EQ(claim.err,
            "NotFound: not found: active session matching the supplied identity: session " + session +
                " is bound to work W-1, not W-2; a session serves one work item: use the session of "
                "W-2 or start one for it (kiv session start --work W-2 --claim)\n");
  // What the message says to do works.
  EXPECT_FALSE(project.start_claiming("W-2").empty());
}

// A status query for a key nothing was recorded under says so (the JSON keeps
// found false); a recovery with nothing to recover says that; a preview
// reports a runtime write only when its refresh of the sources made one.
TEST(KivWork, StatusAndRecoverAnswersSayWhatTheyFound) {
  WorkProject project;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"work", "create-status", "--key", "nope"},
       "Work creation: nothing is recorded under request key nope\n"},
      {{"document", "status", "--key", "nope"},
       "Document change: nothing is recorded under request key nope\n"},
      {{"batch", "status", "--key", "nope"}, "Batch change: nothing is recorded under request key nope\n"},
      {{"host", "status", "--key", "nope"}, "Host save: nothing is recorded under request key nope\n"},
  };
  for (const Case& c : cases) {
    const ProcessRun text = project.kiv(c.args);
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    std::vector<std::string> json = c.args;
    json.insert(json.begin(), "--json");
    EXPECT_EQ(parsed(project.kiv(json)).value("found", true), false) << c.text;
  }

  const ProcessRun recover = project.kiv({"runtime", "restore-recover", "--offline"});
  EXPECT_EQ(recover.exit, 1);
  EXPECT_EQ(recover.err, "NotFound: not found: no restore is pending; nothing to recover\n");

  project.write(
      "draft.json",
      R"({"version":1,"request_key":"d-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
      R"("title":"Use a queue","body":"Why.\n"}})");
  EXPECT_EQ(project.revision(), project.revision());  // the sources are current
  const ProcessRun quiet = project.kiv({"--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(quiet.exit, 0) << quiet.err;
  EXPECT_EQ(parsed(quiet).value("runtime_write_performed", true), false) << quiet.out;
  project.write("work.yaml", kLedger + "  W-3: {title: Three, status: planned}\n");
  const ProcessRun refreshed = project.kiv({"--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(refreshed.exit, 0) << refreshed.err;
  EXPECT_EQ(parsed(refreshed).value("runtime_write_performed", false), true) << refreshed.out;
}

// A cloud provider's secret key assigned in a decision's text is refused in
// either case, before anything is written.
TEST(KivWork, ADocumentChangeRefusesACloudSecretKeyInEitherCase) {
  WorkProject project;
  const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  for (const std::string& name :
       {std::string("aws_secret_access_key"), std::string("AWS_SECRET_ACCESS_KEY")}) {
    project.write(
        "draft.json",
        R"({"version":1,"request_key":"k-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
        R"("title":"Keys","body":")" +
            name + " = " + key + R"(\n"}})");
    const ProcessRun refused = project.kiv({"document", "change", "--input", "draft.json"});
    EXPECT_EQ(refused.exit, 1) << name;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("category=labelled_value"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(key), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(project.root() / "adr" / "0001.md"));
}

// The examples of docs/INPUTS.md run through `kiv` as a user copies them, with
// the project's own source id and fingerprint in place of the page's: each is
// accepted (a preview where the command previews first). The examples that
// need a session, a recorded execution or an assessment are read by their
// commands' readers in the unit tests.
TEST(KivWork, TheInputPagesExamplesRunAsTheyStand) {
  WorkProject project;
  // The organization examples map fields into the ledger's `meta:` mapping.
  project.write("work.yaml", "meta:\n  next_action: Start\n" + kLedger);
  ASSERT_EQ(project.kiv({"status"}).exit, 0);
  const auto examples =
      kiv::cli::testing::input_examples(fs::path(KIV_E2E_DIR) / ".." / ".." / "docs" / "INPUTS.md");
  const auto sources = kiv_e2e::source_ids_and_fingerprints(project.root());
  ASSERT_TRUE(sources.contains("work.yaml"));
  const auto& [ledger_id, ledger_fingerprint] = sources.at("work.yaml");
  const auto in_project = [&](std::string text) {
    const std::pair<std::string, std::string> swaps[] = {
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", ledger_id},
        {"sha256:0000000000000000000000000000000000000000000000000000000000000000", ledger_fingerprint},
        {"docs/adr/", "adr/"}};
    for (const auto& [from, to] : swaps)
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
  };
  const std::string revision = std::to_string(project.revision());
  ASSERT_EQ(project
                .kiv({"branch", "create", "spike", "--actor", "a", "--reason", "r", "--expected-revision",
                      revision})
                .exit,
            0);
  struct Case {
    std::string command;
    std::vector<std::string> args;  // the file's path follows them
    std::vector<std::string> after = {};
  };
  const Case cases[] = {
      {"kiv work create --input", {"work", "create", "--input"}},
      {"kiv document change --input", {"document", "change", "--input"}},
      {"kiv batch change --input", {"batch", "change", "--input"}},
      {"kiv host save --input", {"host", "preview", "--input"}},
      {"kiv organization show --mapping", {"organization", "show", "--source", ledger_id, "--mapping"}},
      {"kiv organization change --input", {"organization", "preview", "--input"}},
      {"kiv evidence add --input", {"evidence", "add", "--input"}, {"--expected-revision"}},
      {"kiv branch close --input",
       {"branch", "close", "spike", "--input"},
       {"--actor", "a", "--reason", "r", "--expected-revision"}},
  };
  for (const Case& c : cases) {
    const auto example = examples.find(c.command);
    ASSERT_NE(example, examples.end()) << c.command;
    project.write("example.json", in_project(example->second));
    std::vector<std::string> args = c.args;
    args.push_back((project.root() / "example.json").string());
    args.insert(args.end(), c.after.begin(), c.after.end());
    if (!c.after.empty() && c.after.back() == "--expected-revision")
      args.push_back(std::to_string(project.revision()));
    const ProcessRun run = project.kiv(args);
    EXPECT_EQ(run.exit, 0) << c.command << ": " << run.err << run.out;
  }
}

}  // namespace
