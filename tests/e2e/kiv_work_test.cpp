// The work commands through the built `kiv` as an agent chains them: the
// output of one step is the input of the next, and a refusal says what stands
// in the way and what to do; each command's own output, its receipts and the
// ledger it writes, from show and create to claim, completion and assess.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "evidence_fixture.hpp"
#include "kiv/testing/input_examples.hpp"
#include "kiv_runs.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"

namespace work_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::TempDir;

using kiv_e2e::check_cases;
using kiv_e2e::Expect;
using kiv_e2e::init_intake_project;
using kiv_e2e::kiv;
using kiv_e2e::kNothing;
using kiv_e2e::kStatusLedger;
using kiv_e2e::LoopProject;
using kiv_e2e::member_line;
using kiv_e2e::nested_text;
using kiv_e2e::project_revision;
using kiv_e2e::ProposalProject;
using kiv_e2e::slurp;
using kiv_e2e::StatusProject;
using kiv_e2e::write_file;

Json parsed(const ProcessRun& run) {
  return kiv_e2e::parsed_output(run);
}

// Two ready items under one active goal, each with acceptance and a next action, so a test can
// claim either. The text ends inside work_items with a line break, so a further item indented by
// two spaces can be appended, as the preview test does with W-3, and a top-level mapping can be
// put in front.
const std::string kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  W-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start one}\n"
    "  W-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works too], next_action: Start two}\n";

// A project with a YAML ledger, brought under care with an explicit manifest.
class WorkProject {
 public:
  // Beside the ledger, a decisions folder "adr" that holds no decision yet.
  WorkProject() {
    // The ledger and the decisions folder are on disk before init runs, because the manifest names
    // both by paths relative to the project folder.
    write_file(root_ / "work.yaml", kLedger);
    write_file(root_ / "adr" / ".keep.md", "");
    // The manifest lies beside the project folder, not in it, and reaches init by its full path,
    // so it is no part of the project's own files.
    write_file(dir_.path() / "m.toml",
               "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
               "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
               "[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\nadapter = "
               "\"markdown-directory-v1\"\n");
    // Inside the class this call is the member below, which adds --project. The check is an EXPECT
    // because a constructor cannot use gtest's ASSERT macros, which return from the function;
    // after a failed init the test body therefore still runs, and this message is the one to read
    // first.
    const ProcessRun init = kiv({"init", "--manifest", (dir_.path() / "m.toml").string(), "--accept"});
    EXPECT_EQ(init.exit, 0) << init.err << init.out;
  }
  // The member hides the free kiv of the same name and puts --project in front, so callers pass
  // just the command and its options. The arguments are taken by value, so the insertion leaves
  // the caller's vector as it was, which matters where a table's row is run twice.
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  // The number comes from a plain status, which refreshes the sources before it answers. Calling
  // this therefore also brings the recorded state up to date with edited files, so ask for it
  // after an edit and directly before the command that has to name it. A status without the member
  // yields 0.
  uint64_t revision() const {
    const Json status = parsed(kiv({"--json", "status"}));
    return status.value("project_revision", uint64_t{0});
  }
  // Starts a session on `work` that claims it; its id.
  std::string start_claiming(const std::string& work) const {
    // The revision is read while the arguments are built, so the caller need not pass one. A
    // refused start is reported here but does not stop the calling test, which is why callers
    // check that the returned id is not empty.
    const ProcessRun started =
        kiv({"--json", "session", "start", "--work", work, "--agent", "agent", "--provider", "p", "--model",
             "m", "--claim", "--expected-revision", std::to_string(revision())});
    EXPECT_EQ(started.exit, 0) << started.err;
    return parsed(started)["session"].value("id", "");
  }
  void write(const std::string& path, const std::string& bytes) const { write_file(root_ / path, bytes); }
  const fs::path& root() const { return root_; }

 private:
  // This member must stay declared before root_: members are initialized in the order of their
  // declaration, and the initializer of root_ calls dir_.path(). The project takes a subfolder,
  // which leaves room beside it for the manifest.
  TempDir dir_{"kiv-work-"};
  fs::path root_ = dir_.path() / "p";
};

// The evidence `work prepare-completion` prints is what `evidence add --input`
// records, as it stands.
TEST(KivWork, ThePreparedEvidenceIsRecordedAsItStands) {
  WorkProject project;
  // Forty characters make a full source SHA. The same value goes into the report and the
  // --source-sha option, so the two agree.
  const std::string sha(40, 'a');
  // The report's time is in milliseconds since the epoch. Subtracting 1000 places the verification
  // one second ago, so it does not lie ahead of the clock when the program reads it.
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
  // The evidence object is written back just as it was parsed, with no member added or changed. If
  // the two commands came to disagree on the format, the add below would fail.
  project.write("evidence.json", preparation["evidence"].dump(2));
  // The revision is read after the preparation, so this command names the current one whatever the
  // earlier step did to it.
  const ProcessRun added = project.kiv({"--json", "evidence", "add", "--input", "evidence.json",
                                        "--expected-revision", std::to_string(project.revision())});
  ASSERT_EQ(added.exit, 0) << added.err;
  const Json recorded = parsed(added)["evidence"];
  EXPECT_EQ(recorded.value("external_key", ""), "E-1");
  // The two defaults differ on purpose: if the hash were missing on both sides, an empty text
  // would be compared with a question mark and the check would fail instead of passing on two
  // gaps.
  EXPECT_EQ(recorded.value("sha256", ""), preparation.value("report_sha256", "?"));
  // The work item was named by its key W-1 in the report; the recorded row must carry a link to
  // it, while the branch stays null as none was given.
  EXPECT_TRUE(recorded["work_item_id"].is_string()) << added.out;
  EXPECT_TRUE(recorded["branch_id"].is_null()) << added.out;
}

// A claim through a session started for another work item says whose the
// session is and what to do, instead of that no session exists.
TEST(KivWork, AClaimThroughAnotherItemsSessionNamesThatItem) {
  WorkProject project;
  const std::string session = project.start_claiming("W-1");
  ASSERT_FALSE(session.empty());
  // The session is shown to be active first, so the refusal below cannot come from a session that
  // has ended.
  EXPECT_NE(project.kiv({"session", "show", session}).out.find("(active)"), std::string::npos);
  const ProcessRun claim = project.kiv({"work", "claim", "W-2", "--session", session, "--expected-revision",
                                        std::to_string(project.revision())});
  EXPECT_EQ(claim.exit, 1);
  // The whole message is compared because a caller acts on it: it names the session, the item the
  // session is bound to, the item asked for, and the command that gets further.
  EXPECT_EQ(claim.err,
            "NotFound: not found: active session matching the supplied identity: session " + session +
                " is bound to work W-1, not W-2; a session serves one work item: use the session of "
                "W-2 or start one for it (kiv session start --work W-2 --claim)\n");
  // What the message says to do works.
  EXPECT_FALSE(project.start_claiming("W-2").empty());
}

// A status query for a key nothing was recorded under prints its label and
// null in text (the JSON keeps found false); a recovery with nothing to
// recover says that; a preview reports a runtime write only when its refresh
// of the sources made one.
TEST(KivWork, StatusAndRecoverAnswersSayWhatTheyFound) {
  WorkProject project;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"work", "create-status", "--key", "nope"}, "Work creation: null\nWork key: null\nReceipt: null\n"},
      {{"document", "status", "--key", "nope"}, "Document change: null\n"},
      {{"batch", "status", "--key", "nope"}, "Batch change: null\nReceipt: null\n"},
      {{"host", "status", "--key", "nope"}, "Host save: null\n"},
  };
  // Each query runs twice, once for its text and once as JSON. Finding nothing is an answer and
  // not a failure, so the text run must exit 0.
  for (const Case& c : cases) {
    const ProcessRun text = project.kiv(c.args);
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    std::vector<std::string> json = c.args;
    // The flag goes in front of the command, and project.kiv then puts --project before it, so the
    // run reads --project, the path, --json and the query.
    json.insert(json.begin(), "--json");
    // The default is true, the opposite of what is expected, so an answer without the found member
    // fails here.
    EXPECT_EQ(parsed(project.kiv(json)).value("found", true), false) << c.text;
  }

  const ProcessRun recover = project.kiv({"runtime", "restore-recover", "--offline"});
  EXPECT_EQ(recover.exit, 1);
  EXPECT_EQ(recover.err, "NotFound: not found: no restore is pending; nothing to recover\n");

  project.write(
      "draft.json",
      R"({"version":1,"request_key":"d-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
      R"("title":"Use a queue","body":"Why.\n"}})");
  // Each side is a status that refreshes. Equal numbers show that a second refresh found nothing
  // to record, so the preview that follows has no source change to take in. Without this step its
  // refresh might write, and the check for false would not hold.
  EXPECT_EQ(project.revision(), project.revision());  // the sources are current
  const ProcessRun quiet = project.kiv({"--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(quiet.exit, 0) << quiet.err;
  EXPECT_EQ(parsed(quiet).value("runtime_write_performed", true), false) << quiet.out;
  // The draft stays the same and just the ledger changes, so the different answer of the second
  // preview comes from its refresh and not from the document change.
  project.write("work.yaml", kLedger + "  W-3: {title: Three, status: planned}\n");
  const ProcessRun refreshed = project.kiv({"--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(refreshed.exit, 0) << refreshed.err;
  // Here the default is false and in the check above it was true. Each is the opposite of the
  // expected value, so a missing member cannot pass either test.
  EXPECT_EQ(parsed(refreshed).value("runtime_write_performed", false), true) << refreshed.out;
}

// A cloud provider's secret key assigned in a decision's text is refused in
// either case, before anything is written.
TEST(KivWork, ADocumentChangeRefusesACloudSecretKeyInEitherCase) {
  WorkProject project;
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string azure = "Xq7vR2mLp9ZtB4wNc8YhJ3sKd6FgT1aE5uVbQ0rW";
  const std::string b2 = "K005bF3xQw9LmZp2RtYv7NcH4sJd8Ga";
  // The body is pasted into the JSON text without escaping, so it must not hold quotes or
  // backslashes. The line break at its end is JSON's own escape, which the raw string passes on
  // unchanged. The file is overwritten on each call, with the same request key.
  auto draft = [&project](const std::string& body) {
    project.write(
        "draft.json",
        R"({"version":1,"request_key":"k-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
        R"("title":"Keys","body":")" +
            body + R"(\n"}})");
    return project.kiv({"document", "change", "--input", "draft.json"});
  };
  // The class of key-like names, whatever the provider, the case and the separator.
  const std::pair<std::string, std::string> secrets[] = {
      {"aws_secret_access_key = ", aws}, {"AWS_SECRET_ACCESS_KEY=", aws}, {"azure_storage_key = ", azure},
      {"AZURE_STORAGE_KEY=", azure},     {"b2_application_key: ", b2},    {"B2_APPLICATION_KEY=", b2},
      {"b2.applicationKey = ", b2},      {"azureStorageKey: ", azure}};
  for (const auto& [name, key] : secrets) {
    const ProcessRun refused = draft(name + key);
    EXPECT_EQ(refused.exit, 1) << name;
    EXPECT_EQ(refused.out, "");
    // The message has to say what class of finding it is, but must not repeat the value; the next
    // check looks for the key itself in the error text.
    EXPECT_NE(refused.err.find("category="), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(key), std::string::npos);
  }
  // One look after the loop is enough for the eight drafts, since they share the same target path.
  EXPECT_FALSE(fs::exists(project.root() / "adr" / "0001.md"));
  // An identifier under a key-like name is no secret: the draft previews.
  const ProcessRun id = draft("external_key: WORK-3f7a9c0e1b2d4f6a8c0e1b2d4f6a8c0e");
  EXPECT_EQ(id.exit, 0) << id.err;
}

// A document change records no caller; one that carries an actor is told so and where it is taken, and the
// host save it names previews the same change with its actor.
TEST(KivWork, ADocumentChangeWithAnActorNamesTheHostSave) {
  WorkProject project;
  // Both inputs below embed this one string, so the refused document change and the accepted host
  // preview carry the same change and differ in what wraps it.
  const std::string change =
      R"({"operation":"create_draft","path":"adr/0002.md","title":"Queue","body":"Why.\n"})";
  project.write("doc.json", R"({"version":1,"request_key":"d-1","actor":{"host":"kiv-cli","subject":"ana",)"
                            R"("origin":"human"},"change":)" +
                                change + "}");
  const ProcessRun refused = project.kiv({"document", "change", "--input", "doc.json"});
  EXPECT_EQ(refused.exit, 1);
  // The refusal has two parts that are checked apart: what is wrong with the input, and the
  // command that does take an actor.
  EXPECT_NE(refused.err.find("document JSON takes no actor"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("kiv host save --input"), std::string::npos) << refused.err;
  // In the host format the document change sits one level deeper, inside a change whose operation
  // is document. The actor stays at the top, and a reason stands beside it.
  project.write(
      "host.json",
      R"({"version":1,"request_key":"h-1","actor":{"host":"kiv-cli","subject":"ana","origin":"human"},)"
      R"("reason":"New decision","change":{"operation":"document","change":)" +
          change + "}}");
  const ProcessRun hosted = project.kiv({"host", "preview", "--input", "host.json"});
  EXPECT_EQ(hosted.exit, 0) << hosted.err << hosted.out;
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
  // The document the whole-text edit replaces.
  project.write("adr/0001-use-a-queue.md", "# Use a queue\n\nWhy, at length.\n");
  // The ledger was rewritten and a decision added since init. This read takes both in before their
  // ids and fingerprints are looked up; without it the new decision might have no entry yet.
  ASSERT_EQ(project.kiv({"status"}).exit, 0);
  // The page is read from the source tree, two folders above the tests. Editing an example there
  // changes what this test runs, and renaming one makes its lookup below fail.
  const auto examples =
      kiv::cli::testing::input_examples(fs::path(KIV_E2E_DIR) / ".." / ".." / "docs" / "INPUTS.md");
  const auto sources = kiv_e2e::source_ids_and_fingerprints(project.root());
  // The lookups below use at(), which throws for a missing key. Checking here turns that into a
  // readable failure at the start.
  ASSERT_TRUE(sources.contains("work.yaml"));
  ASSERT_TRUE(sources.contains("0001-use-a-queue.md"));
  const auto in_project = [&](std::string text, const std::string& source) {
    const auto& [id, fingerprint] = sources.at(source);
    const std::pair<std::string, std::string> swaps[] = {
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", id},
        {"sha256:0000000000000000000000000000000000000000000000000000000000000000", fingerprint},
        {"docs/adr/", "adr/"}};
    // The search goes on behind the inserted text, so a replacement is not scanned again and the
    // loop ends even if the new text contains the old. For example, docs/adr/0001.md becomes
    // adr/0001.md, and the next search starts after the new adr/.
    for (const auto& [from, to] : swaps)
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
  };
  const std::string revision = std::to_string(project.revision());
  // The example for closing a branch needs one to close. The branch is created here under the name
  // spike, which that case passes on its command line.
  ASSERT_EQ(project
                .kiv({"branch", "create", "spike", "--actor", "a", "--reason", "r", "--expected-revision",
                      revision})
                .exit,
            0);
  const std::string& ledger_id = sources.at("work.yaml").first;
  struct Case {
    std::string command;
    std::vector<std::string> args;  // the file's path follows them
    // What follows the file's path. If the last entry is --expected-revision, the loop adds the
    // number, since it is not known when the table is built.
    std::vector<std::string> after = {};
    std::string source = "work.yaml";  // whose id and fingerprint the example's stand for
  };
  // The first member is the heading an example is looked up by, not always the command that runs:
  // the host save and organization change examples go through preview. The two document changes
  // share a command, so one heading carries a suffix, and that case takes its id and fingerprint
  // from the decision it replaces instead of the ledger.
  const Case cases[] = {
      {"kiv work create --input", {"work", "create", "--input"}},
      {"kiv document change --input", {"document", "change", "--input"}},
      {"kiv document change --input (replace)", {"document", "change", "--input"}, {}, "0001-use-a-queue.md"},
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
    // A missing example stops the test, because the iterator is dereferenced next. A refused run
    // is just an EXPECT, so the remaining examples are still tried.
    ASSERT_NE(example, examples.end()) << c.command;
    project.write("example.json", in_project(example->second, c.source));
    std::vector<std::string> args = c.args;
    args.push_back((project.root() / "example.json").string());
    args.insert(args.end(), c.after.begin(), c.after.end());
    // The revision is read anew for each case that needs one, as an earlier case such as evidence
    // add may have moved it.
    if (!c.after.empty() && c.after.back() == "--expected-revision")
      args.push_back(std::to_string(project.revision()));
    const ProcessRun run = project.kiv(args);
    EXPECT_EQ(run.exit, 0) << c.command << ": " << run.err << run.out;
  }
}

TEST(KivWork, ShowPrintsTheItemAndGraphPrintsJsonUnasked) {
  // A-2 is completed, so the dependency does not hold A-1 back and it still shows ready: true. The
  // evidence path is named in the ledger but no such file is written here.
  StatusProject project(
      "work_items:\n"
      "  A-1: {title: One, status: ready, acceptance: [Works], depends_on: [A-2], evidence: [out/log.txt]}\n"
      "  A-2: {title: Two, status: completed}\n");
  const ProcessRun text = kiv({"--project", project.project(), "work", "show", "A-1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("A-1 \u2014 One\nStatus: ready; ready: true; revision: ")) << text.out;
  EXPECT_NE(text.out.find("\nSummary: One\nBlocker: none\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nAcceptance:\n- Works\nDependencies: 1; decisions: 0; evidence: 1\n"),
            std::string::npos)
      << text.out;
  // An evidence entry that is just a path has none of the four bindings, so they are listed as
  // missing and the states read unknown. The key shown is made of the item, the word evidence and
  // the path.
  EXPECT_TRUE(
      text.out.ends_with("\nEvidence: out/log.txt\n  A-1/evidence/out/log.txt: unknown / unknown; "
                         "source SHA: unknown; missing bindings: "
                         "[\"sha256\",\"source_sha\",\"command\",\"verified_at\"]\n"))
      << text.out;

  // Both values lie one step outside what is accepted: 39 characters where a full SHA has 40, and
  // a limit of 0 where the range starts at 1.
  check_cases({
      {{"--project", project.project(), "work", "show", "A-1", "--source-sha", std::string(39, 'a')},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
      {{"--project", project.project(), "work", "graph", "--limit", "0"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: graph limit must be 1..1000 and roots at most 100\n"}},
  });

  // There is no --json here, yet the output is a JSON object from its first brace to its last.
  const ProcessRun graph = kiv({"--project", project.project(), "work", "graph", "--root", "A-1"});
  ASSERT_EQ(graph.exit, 0) << graph.err;
  EXPECT_TRUE(graph.out.starts_with("{\n  \"affected\": ")) << graph.out;
  EXPECT_EQ(member_line(graph.out, "ok"), "true");
  EXPECT_EQ(member_line(graph.out, "graph_valid"), "true");
  EXPECT_TRUE(graph.out.ends_with("\n}\n"));
}

TEST(KivWork, CreatePreviewsAcceptsReplaysAndReportsItsReceipt) {
  StatusProject project;
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  // The arguments name no fingerprint and no --accept, which makes this a preview. The later
  // accept must repeat the same title and request key.
  const std::vector<std::string> create = {"--project", project.project(), "--json",        "work", "create",
                                           "--title",   "New work",        "--request-key", "req-1"};
  const ProcessRun preview = kiv(create);
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  // The fingerprint has a fixed length: 7 characters for the prefix sha256: and 64 hex digits make
  // 71. The needle ends with the opening quote, so the cut starts at the value and stops before
  // the closing quote.
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  EXPECT_FALSE(fs::exists(project.root() / ".kiv" / "mutations" / "work-create-x"));
  // The text preview prints what accepting it takes: the fingerprint and the command, the title quoted.
  const ProcessRun text = kiv(
      {"--project", project.project(), "work", "create", "--title", "New work", "--request-key", "req-1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Work creation: \"preview\"\nWork key: null\nReceipt: null\n"))
      << text.out;
  // The text preview must print the fingerprint that the JSON preview gave, so previewing twice
  // leads to the same value and either form can be used to accept.
  EXPECT_NE(text.out.find("\nPreview fingerprint: \"" + fingerprint + "\"\n"), std::string::npos) << text.out;
  // The printed command is compared in full, since it is meant to be pasted into a shell. The
  // title holds a space and therefore stands in quotes, while the values without one stand bare.
  EXPECT_NE(text.out.find("\nAccept: kiv --project " + project.project() +
                          " work create --request-key req-1 --title 'New work' --accept --expected-preview " +
                          fingerprint + " --expected-revision " + revision + "\n"),
            std::string::npos)
      << text.out;

  // The positions matter: the title is at index 5, counting from --project at 0, and the last step
  // of this test overwrites that entry.
  std::vector<std::string> accept = {
      "--project", project.project(),     "work",  "create",   "--title",
      "New work",  "--request-key",       "req-1", "--accept", "--expected-preview",
      fingerprint, "--expected-revision", revision};
  const ProcessRun accepted = kiv(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.starts_with("Work creation: \"completed\"\nWork key: \"WORK-")) << accepted.out;
  EXPECT_NE(accepted.out.find("\nReceipt: \".kiv/mutations/work-create-"), std::string::npos) << accepted.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("New work"), std::string::npos);

  // The same request again replays its receipt; the status reads it without writing.
  const ProcessRun replay = kiv(accept);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  // The revision passed again is the one from before the creation, yet the request succeeds, as
  // the receipt answers it. Equal output means the same work key is reported and not a second one.
  EXPECT_EQ(replay.out, accepted.out);
  const ProcessRun inspected =
      kiv({"--project", project.project(), "--json", "work", "create-status", "--key", "req-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  // The value after says that the ledger now holds the bytes the creation was to write; the
  // recovery test below sees before at the same place.
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"after\"");
  const ProcessRun missing = kiv({"--project", project.project(), "work", "create-recover", "--key", "none",
                                  "--expected-revision", "1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: creation receipt\n");

  // Just the title changes, while the request key stays. A key belongs to the content it was first
  // used with, so reusing it for other content is refused.
  accept[5] = "Other title";
  const ProcessRun other = kiv(accept);
  EXPECT_EQ(other.exit, 1);
  EXPECT_NE(other.err.find("request_key already belongs to different creation content"), std::string::npos)
      << other.err;
}

// An accept that stops after its receipt (here at a read-only ledger) exits 1 pending; the
// status shows the ledger still at its before bytes, and create-recover finishes it.
TEST(KivWork, CreateRecoverFinishesAPendingCreation) {
  StatusProject project;
  const ProcessRun status = project.run({"--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const ProcessRun preview =
      project.run({"--json", "work", "create", "--title", "New work", "--request-key", "req-1"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  // The bytes are kept so that the refused accept can be shown to have left the ledger untouched.
  const std::string before = slurp(project.root() / "work.yaml");

  // This call replaces the whole mode, so the owner loses the right to write, too. The preview has
  // to come before it, because its fingerprint and revision are what the accept names.
  fs::permissions(project.root() / "work.yaml", fs::perms::owner_read | fs::perms::group_read);
  const ProcessRun pending =
      project.run({"work", "create", "--title", "New work", "--request-key", "req-1", "--accept",
                   "--expected-preview", fingerprint, "--expected-revision", revision});
  EXPECT_EQ(pending.exit, 1);
  EXPECT_TRUE(pending.out.starts_with("Work creation: \"pending_recovery\"\n")) << pending.out;
  EXPECT_EQ(pending.err, "RuleViolation: rule violation: ledger is read-only\n");
  EXPECT_EQ(slurp(project.root() / "work.yaml"), before);
  // Write access must come back before the recovery, which writes the same file and would
  // otherwise meet the same refusal.
  fs::permissions(project.root() / "work.yaml", fs::perms::owner_read | fs::perms::owner_write);

  const ProcessRun inspected = project.run({"--json", "work", "create-status", "--key", "req-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  // The phase prepared means the receipt exists while the write is still open. Together with
  // before as the current source, it tells the pending state from a finished one.
  EXPECT_EQ(member_line(inspected.out, "phase"), "\"prepared\"");
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"before\"");
  // Recovery gets the request key and no title or fingerprint, so the content has to come from the
  // receipt. The revision from the preview still fits, because the failed accept did not change
  // the ledger.
  const ProcessRun recovered =
      project.run({"work", "create-recover", "--key", "req-1", "--expected-revision", revision});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_TRUE(recovered.out.starts_with("Work creation: \"completed\"\nWork key: \"WORK-")) << recovered.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("New work"), std::string::npos);
}

TEST(KivManagement, AssessPrintsJsonAndManageRefusesAnOversizedOrIncompleteInput) {
  TempDir dir;
  // The temporary folder may be reached through a symbolic link, and canonical resolves it to the
  // real path. It needs an existing path, so the new folder's name is added after the call and not
  // before.
  const fs::path root = fs::canonical(dir.path()) / "manage";
  const std::string project = init_intake_project(root);
  // An empty name is the helper's sign that the project could not be set up for want of git, so
  // the test is skipped and not failed.
  if (project.empty()) GTEST_SKIP() << "git is not available";

  const ProcessRun assess = kiv({"--project", project, "work", "assess", "--work", "INTAKE-001"});
  ASSERT_EQ(assess.exit, 0) << assess.err;
  EXPECT_TRUE(assess.out.starts_with("{\n")) << assess.out;
  EXPECT_EQ(member_line(assess.out, "read_only"), "false");
  EXPECT_EQ(member_line(assess.out, "freshness_basis"), "\"source_refresh\"");

  const ProcessRun missing = kiv({"--project", project, "work", "assess", "--work", "NOPE-1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");

  // The input file is the project argument's, not the working directory's.
  write_file(root / "big.json", std::string(65537, ' '));
  const ProcessRun big = kiv({"--project", project, "work", "manage", "--input", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_NE(big.err.find("65536"), std::string::npos) << big.err;

  write_file(root / "partial.json",
             "{\"work\":\"INTAKE-001\",\"session\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"expected_revision\":1,"
             "\"request_key\":\"k\",\"contract_fingerprint\":\"sha256:0\"}");
  write_file(root / "unbound.json",
             "{\"work\":\"INTAKE-001\",\"session\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"expected_revision\":1,"
             "\"request_key\":\"k\",\"observation\":{}}");
  // The details name one missing member even where more are absent: unbound.json lacks the
  // contract fingerprint too, but what is reported is the time inside its empty observation.
  // PLAN.md gets the general sentence with no details after it.
  const std::pair<const char*, std::string> refusals[] = {
      {"partial.json", "  Member: /observation\n  Expected: a required member\n"},
      {"unbound.json", "  Member: /observation/observed_at\n  Expected: a required member\n"},
      {"PLAN.md", ""}};
  for (const auto& [file, details] : refusals) {
    const ProcessRun refused = kiv({"--project", project, "work", "manage", "--input", file});
    EXPECT_EQ(refused.exit, 1) << file;
    EXPECT_EQ(refused.err,
              "InvalidInput: invalid input: management input requires work, session, expected_revision, "
              "request_key, contract_fingerprint and observation\n" +
                  details)
        << file;
  }
}

TEST(KivWork, PrepareCompletionChecksARealReportBeforeAnythingIsRecorded) {
  // The item has two criteria, and the single check in the report below names both, so the report
  // covers the whole acceptance.
  StatusProject project(
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
      "  W-1: {title: One, status: in_progress, goals: [G-1], acceptance: [Works, Ships]}\n");
  const std::string sha(40, 'a');
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string report =
      "{\"version\":1,\"work_item\":\"W-1\",\"source_sha\":\"" + sha +
      "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":" + std::to_string(now - 1000) +
      ",\"checks\":[{\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":[\"Works\","
      "\"Ships\"]}]}";
  // The same bytes go to two places, so the refusal of the second can come from its location
  // alone.
  write_file(project.root() / "reports" / "r.json", report);
  write_file(project.root() / ".kiv" / "cache" / "r.json", report);
  // Errors print as text without --json.
  auto prepare = [&](const std::string& at, std::vector<std::string> more = {"--json"}) {
    std::vector<std::string> args = {"--project", project.project(), "work", "prepare-completion",
                                     "W-1",       "--report",        at,     "--evidence-key",
                                     "E-1",       "--source-sha",    sha};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };

  const ProcessRun checked = prepare("reports/r.json");
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(member_line(checked.out, "stage"), "\"report_validated\"");
  // The level rests on what the caller states; the result says so next to a report that has passed
  // its checks.
  EXPECT_EQ(member_line(checked.out, "level_basis"), "\"caller_assertion\"");
  EXPECT_NE(checked.out.find("\"summary\": \"Completion report for W-1\""), std::string::npos) << checked.out;

  const ProcessRun runtime_state = prepare(".kiv/cache/r.json", {});
  EXPECT_EQ(runtime_state.exit, 1);
  EXPECT_EQ(runtime_state.out, "");
  EXPECT_EQ(runtime_state.err,
            "EvidenceMissing: required evidence missing: completion report cannot be the changing source or "
            "mutable runtime state\n");
  const ProcessRun bad_level = prepare("reports/r.json", {"--level", "bogus"});
  EXPECT_EQ(bad_level.exit, 1);
  EXPECT_EQ(bad_level.err, "InvalidInput: invalid input: invalid evidence level\n");
}

TEST(KivWork, PreparePrintsTheStageAndFailsAfterPrintingWhenContextIsIncomplete) {
  // A-4 has no next action, so its required context is incomplete.
  StatusProject project(kStatusLedger +
                        "  A-4: {title: Four, status: in_progress, goals: [G-1], acceptance: [Works]}\n");
  const ProcessRun full = kiv({"--project", project.project(), "work", "prepare", "A-1"});
  EXPECT_EQ(full.exit, 0) << full.err;
  EXPECT_TRUE(full.out.starts_with("Stage: \"prepared\"\nNext action: ")) << full.out;

  const ProcessRun summary =
      kiv({"--project", project.project(), "--json", "work", "prepare", "A-1", "--response-view", "summary"});
  EXPECT_EQ(summary.exit, 0) << summary.err;
  // The summary names the command and the basis for getting the full result again. The needle runs
  // over several members, so it pins their order and nesting as well as their values.
  EXPECT_NE(
      summary.out.find("\"full_result\": {\n      \"basis\": \"fresh query; compare project_revision and "
                       "context_hash\",\n      \"branch\": null,\n      \"budget\": null,\n      "
                       "\"command\": \"work prepare\",\n      \"goals\": [],"),
      std::string::npos)
      << summary.out;

  // The result is printed in full before the failure, so stdout holds the next action and stderr
  // the error. A caller has to look at the exit code, as the printed stage still reads prepared.
  const ProcessRun incomplete = kiv({"--project", project.project(), "work", "prepare", "A-4"});
  EXPECT_EQ(incomplete.exit, 1);
  EXPECT_TRUE(
      incomplete.out.starts_with("Stage: \"prepared\"\nNext action: \"resolve_required_context_gaps\"\n"))
      << incomplete.out;
  EXPECT_TRUE(incomplete.err.starts_with(
      "ContextIncomplete: context incomplete: resolve required context gaps before execution"))
      << incomplete.err;
  const ProcessRun json = kiv({"--project", project.project(), "--json", "work", "prepare", "A-4"});
  EXPECT_EQ(json.exit, 1);
  // With --json the same failure also shows inside the printed document, where ok turns false.
  EXPECT_EQ(member_line(json.out, "ok"), "false");
}

// The work actions and completion of a session's work item through the
// program, each written into the ledger.
TEST(KivWork, BlockUnblockAndCompleteWriteTheLedger) {
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  // This variable follows the project's revision by hand. It has to be read again after each
  // command that writes, because the next command must name the current number.
  uint64_t n = p.revision();
  auto rev = [](uint64_t r) { return std::to_string(r); };
  // The file is opened anew on each call, so a check sees what the last command wrote. Binary mode
  // keeps the bytes as they are on disk.
  auto ledger = [&p] {
    std::ifstream in(p.project.root() / "work.yaml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const ProcessRun started =
      p.run({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work", "A-1",
             "--claim", "--expected-revision", rev(n)});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = nested_text(started.out, "session", "id");
  n = p.revision();

  // A-2 is still ready, and just work in progress can be blocked here. The text says so by naming
  // the state found in the ledger.
  const ProcessRun planned = p.run({"work", "block", "A-2", "--session", session, "--reason", "Server down",
                                    "--blocker", "Waiting", "--expected-revision", rev(n)});
  EXPECT_EQ(planned.exit, 1);
  EXPECT_EQ(planned.out, "");
  EXPECT_EQ(planned.err,
            "InvalidTransition: invalid transition: cannot Block work with source state Ready\n");

  const ProcessRun blocked =
      p.run({"work", "block", "A-1", "--session", session, "--reason", "Server down", "--blocker",
             "Waiting for the build server", "--expected-revision", rev(n)});
  ASSERT_EQ(blocked.exit, 0) << blocked.err;
  EXPECT_TRUE(blocked.out.starts_with("Work action: Block\nProposal: ")) << blocked.out;
  // The revision is read before the output is checked, because the text must show the number that
  // this action produced and not the one it was given.
  n = p.revision();
  EXPECT_NE(blocked.out.find(" (Applied)\nRevision: " + rev(n) + "\nSource outcome: applied\nReceipt: "),
            std::string::npos)
      << blocked.out;
  EXPECT_TRUE(blocked.out.ends_with("\nBound transition: InProgress \u2192 Blocked\n")) << blocked.out;
  EXPECT_NE(ledger().find("Waiting for the build server"), std::string::npos) << ledger();

  // An action that records a text names the option it needs, before anything is proposed.
  for (const auto& [action, option] :
       {std::pair{"unblock", "--next-action"}, {"progress", "--next-action"}, {"block", "--blocker"}}) {
    // A-1 is blocked at this point, so progress and block are asked for in a state they may not
    // fit. The complaint is still about the missing option, which shows that the option is checked
    // first.
    const ProcessRun bare =
        p.run({"work", action, "A-1", "--session", session, "--reason", "R", "--expected-revision", rev(n)});
    EXPECT_EQ(bare.exit, 1) << action;
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find(std::string("kiv work ") + action + " needs " + option), std::string::npos)
        << bare.err;
  }
  // None of the three refused actions moved the revision, so n still holds for the unblock below.
  EXPECT_EQ(p.revision(), n);

  const ProcessRun unblocked =
      p.run({"--json", "work", "unblock", "A-1", "--session", session, "--reason", "Server back",
             "--next-action", "Finish it", "--expected-revision", rev(n)});
  ASSERT_EQ(unblocked.exit, 0) << unblocked.err;
  EXPECT_EQ(nested_text(unblocked.out, "event", "event_type"), "work.unblocked") << unblocked.out;
  EXPECT_EQ(nested_text(unblocked.out, "proposal", "status"), "applied");

  n = p.revision();
  // The revision is one behind, and the input file does not exist. The conflict is what gets
  // reported, so the revision is compared before the file is looked for.
  const ProcessRun stale = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                  "--input", "missing.json", "--expected-revision", rev(n - 1)});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.err,
            "RevisionConflict: revision conflict: expected " + rev(n - 1) + ", actual " + rev(n) + "\n");

  // Now the revision is right, so the command gets as far as reading its input, and the text that
  // is no JSON is refused as not matching the schema.
  write_file(p.project.root() / "notes" / "input.json", "not json");
  const ProcessRun garbled = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                    "--input", "notes/input.json", "--expected-revision", rev(n)});
  EXPECT_EQ(garbled.exit, 1);
  EXPECT_EQ(garbled.err, "InvalidInput: invalid input: completion input does not match its schema\n");

  // A passing report of A-1, recorded as evidence the way `evidence add` records it.
  const std::string sha(40, 'a');
  const std::string report =
      "{\"version\":1,\"work_item\":\"A-1\",\"source_sha\":\"" + sha +
      "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":1700000000000,\"checks\":[{"
      "\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":[\"Works\"]}]}";
  write_file(p.project.root() / "reports" / "a1.json", report);
  // The helper gives back a text that is empty when the evidence was recorded. Otherwise the
  // comparison prints that text as the reason.
  const std::string recorded =
      record_report_evidence(p.project.root(), "A-1", "E-1", "reports/a1.json", report, sha);
  ASSERT_EQ(recorded, "");
  // The completion input ties the criterion Works to the key E-1, which is the key the evidence
  // was just recorded under, and it repeats the report's source SHA. Both have to match for the
  // criterion to count as covered.
  write_file(p.project.root() / "notes" / "done.json",
             "{\"version\":1,\"source_sha\":\"" + sha +
                 "\",\"minimum_level\":\"locally_verified\",\"acceptance\":[{\"criterion\":\"Works\","
                 "\"evidence\":[\"E-1\"]}],\"required_evidence\":[]}");
  // Recording the evidence came after the last read of the revision, so it is read again before
  // the completion names it.
  n = p.revision();
  const ProcessRun completed = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                      "--input", "notes/done.json", "--expected-revision", rev(n)});
  ASSERT_EQ(completed.exit, 0) << completed.err;
  EXPECT_TRUE(completed.out.starts_with("Work action: Complete\nProposal: ")) << completed.out;
  EXPECT_NE(completed.out.find(" (Applied)\nRevision: " + rev(p.revision()) + "\nSource outcome: applied\n"),
            std::string::npos)
      << completed.out;
  EXPECT_TRUE(completed.out.ends_with("\nBound transition: InProgress \u2192 Completed\n")) << completed.out;
  const std::string done = ledger();
  // The needle includes the goals behind the status, so it shows the status changed inside the
  // item's one-line mapping with the next member kept.
  EXPECT_NE(done.find("status: completed, goals: [G-1]"), std::string::npos) << done;
  EXPECT_NE(done.find("reports/a1.json"), std::string::npos) << done;
}

// Claims and hand-offs through the program: only the holder releases, a
// released claim stays released, a hand-off needs a checkpoint and then
// releases the claim, and the item's history shows what happened.
TEST(KivWork, ClaimReleaseHandoffAndHistoryThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const std::string root = project.root.string();
  // The revision is read on each call, so a command built with it names the current one and no
  // variable has to be kept in step, unlike in the test above.
  auto rev = [&] { return std::to_string(project_revision(root)); };
  auto start = [&] {
    const ProcessRun started =
        project.run({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m",
                     "--work", "INTAKE-001", "--expected-revision", rev()});
    EXPECT_EQ(started.exit, 0) << started.err;
    return nested_text(started.out, "session", "id");
  };
  // Both sessions are started for the same item without --claim, so neither holds it yet. The
  // second exists to try a release that is not its own.
  const std::string holder = start();
  const std::string other = start();

  const ProcessRun claimed = project.run(
      {"--json", "work", "claim", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  ASSERT_EQ(claimed.exit, 0) << claimed.err;
  const std::string claim = nested_text(claimed.out, "claim", "id");
  // An id has 26 characters, as the session id further down does. The size check stops the test if
  // the nested lookup found something else, since the release below needs the id.
  ASSERT_EQ(claim.size(), 26u) << claimed.out;

  // The id of the first claim is captured once, so this releases that claim and not a later one.
  // That is what lets the repeated call below meet a claim already released.
  auto release = [&](const std::string& session) {
    return project.run({"work", "release", "INTAKE-001", "--session", session, "--claim", claim,
                        "--expected-revision", rev()});
  };
  const ProcessRun foreign = release(other);
  EXPECT_EQ(foreign.exit, 1);
  EXPECT_EQ(foreign.err, "ClaimConflict: claim conflict: only the holding session can release a claim\n");
  const ProcessRun released = release(holder);
  ASSERT_EQ(released.exit, 0) << released.err;
  const ProcessRun again = release(holder);
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.err, "InvalidTransition: invalid transition: claim " + claim + " is released\n");

  // The hand-off needs a claim to release, so the item is claimed again after the first claim has
  // ended. The holder's session is still usable for that.
  const ProcessRun reclaimed =
      project.run({"work", "claim", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  ASSERT_EQ(reclaimed.exit, 0) << reclaimed.err;
  auto handoff = [&] {
    return project.run({"work", "handoff", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  };
  // The first hand-off comes before a checkpoint and must fail. Its refusal names both things a
  // checkpoint needs, the next action and the open loops, and the one saved next supplies both.
  const ProcessRun early = handoff();
  EXPECT_EQ(early.exit, 1);
  EXPECT_NE(early.err.find("save a checkpoint with next action and open loops before handoff"),
            std::string::npos)
      << early.err;
  const ProcessRun saved = project.run({"session", "checkpoint", "--session", holder, "--context-hash",
                                        std::string(64, 'a'), "--digest", "Read the plan", "--next-action",
                                        "Draw it", "--open-loop", "x", "--expected-revision", rev()});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const ProcessRun handed = handoff();
  ASSERT_EQ(handed.exit, 0) << handed.err;
  // No receiving session is named, so the item is handed to nobody in particular and the text
  // reads unassigned. The claim ends in the same step.
  EXPECT_TRUE(handed.out.starts_with("Handoff: " + holder + " -> unassigned; claim released\n"))
      << handed.out;

  // A failure without details, as JSON: its code and message only, one line.
  const ProcessRun unknown = project.run({"--json", "session", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err,
            "{\"code\":\"NotFound\",\"message\":\"not found: session 01ARZ3NDEKTSV4RRFFQ69G5FAV\"}\n");

  const ProcessRun history = project.run({"--json", "work", "history", "INTAKE-001"});
  ASSERT_EQ(history.exit, 0) << history.err;
  // The three event types stand for the steps taken above. They are looked for one by one, so the
  // check holds whatever order the history lists them in.
  for (const char* type : {"session.started", "work.claimed", "work.handoff"})
    EXPECT_NE(history.out.find(std::string("\"") + type + "\""), std::string::npos) << type << "\n"
                                                                                    << history.out;
}

}  // namespace

}  // namespace work_e2e
