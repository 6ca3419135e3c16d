// The read commands through the built `kiv` on real folders and Git
// repositories: what each prints where, the failures that follow a whole
// printed result, and the cursors that page them; context compiled, its delta
// and the bootstrap, and events, objects, the catalog and search on a project
// that init brought under care.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv_runs.hpp"
#include "process_run.hpp"

namespace reads_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::check_cases;
using kiv_e2e::Expect;
using kiv_e2e::kiv;
using kiv_e2e::kNothing;
using kiv_e2e::lines_of;
using kiv_e2e::LoopProject;
using kiv_e2e::member_line;
using kiv_e2e::nested_text;
using kiv_e2e::object_member;
using kiv_e2e::ProcessRun;
using kiv_e2e::project_revision;
using kiv_e2e::run_program;
using kiv_e2e::slurp;
using kiv_e2e::TempDir;

// Makes missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, and the temporary stream closes at the end of the statement, so a program started next
// reads the complete file.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The printed JSON, keeping the order of its members; null when there is none.
nlohmann::ordered_json parsed(const ProcessRun& run) {
  // The last argument turns exceptions off: output that is not JSON gives a discarded value, for
  // which is_object() is false. Tests that assert is_object() therefore fail with the printed text
  // instead of an exception.
  return nlohmann::ordered_json::parse(run.out, nullptr, false);
}

// work_items comes last and the text ends in a line break, so a test can add an item by appending
// a line indented by two spaces, as several do with A-2. Putting another section after it would
// break them.
const std::string kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

// Begins without a blank line and therefore comes first in a manifest; what plan_source adds
// begins with its own line break.
std::string ledger_source() {
  return "[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
         "\"yaml-ledger-v1\"\n";
}

std::string plan_source(const std::string& role, const std::string& path) {
  return "\n[[sources]]\ndomain = \"plan\"\nrole = \"" + role + "\"\npath = \"" + path +
         "\"\nadapter = \"markdown-heading-v1\"\n";
}

// A folder with a manifest of `sources`, the ledger above and an empty store;
// the first read brings the sources in.
class Project {
 public:
  // `sources` is manifest text, put together from ledger_source and plan_source. Nothing is
  // indexed here, so a test can still write its plan files, or look at the store before a command
  // has filled it.
  explicit Project(const std::string& sources, const std::string& ledger = kLedger)
      : root_(dir_.path() / "p") {
    // The project keys have to stand before `sources`: in TOML a key belongs to the table header
    // above it, so after a [[sources]] header they would become part of that source.
    write_file(root_ / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n" + sources);
    write_file(root_ / "work.yaml", ledger);
    // SQLite takes a file of zero bytes as an empty database. The schema appears with the first
    // command that refreshes the project.
    write_file(root_ / ".kiv" / "state.db", "");
  }
  ProcessRun run(std::vector<std::string> args) const {
    // args is the function's own copy, so the insert leaves the caller's list alone. A caller's
    // --json then follows the project, as in `--project <root> --json status`.
    args.insert(args.begin(), {"--project", root_.string()});
    return run_program(KIV_BINARY, args);
  }
  // The revision after `status` has refreshed the sources.
  uint64_t revision() const {
    // Although const, this changes the store on disk: `status` indexes edited sources, and several
    // tests call it for that effect and drop the number. A missing member gives 0, which the tests
    // that assert a revision above 0 catch. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    const ProcessRun status = run({"--json", "status"});
    EXPECT_EQ(status.exit, 0) << status.err;
    return parsed(status).value("project_revision", uint64_t{0});
  }
  const fs::path& root() const { return root_; }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from dir_.path().
  TempDir dir_;
  fs::path root_;
};

ProcessRun git(const fs::path& root, std::vector<std::string> args) {
  // Git takes these options before the subcommand, so they go in front. Setting a name and mail
  // address here lets commits work on a machine without Git configuration.
  args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  return run_program("/usr/bin/git", args);
}

TEST(KivContextReads, AnIncompleteCompilePrintsTheRenderedTextUnchangedThenFails) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  // The text of this run is compared with the JSON of the next one, so a compile must not change
  // what a later compile renders.
  const ProcessRun text = project.run({"context", "compile", "--work", "INTAKE-001"});
  const ProcessRun json = project.run({"--json", "context", "compile", "--work", "INTAKE-001"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_TRUE(
      text.err.starts_with("ContextIncomplete: context incomplete: L1 has required gaps; inspect "
                           "completeness before execution; context hash "))
      << text.err;
  EXPECT_NE(text.err.find(": a checkpoint of this context names that hash. Required context has gaps. "),
            std::string::npos)
      << text.err;
  // The first line break is also the last character, so the message is exactly one line.
  EXPECT_TRUE(text.err.ends_with(".\n") && text.err.find('\n') == text.err.size() - 1) << text.err;
  EXPECT_EQ(json.exit, 1);
  const auto value = parsed(json);
  ASSERT_TRUE(value.is_object()) << json.out;
  // The rendered context exactly as compiled: no line end added.
  EXPECT_EQ(text.out, value["work_context"]["rendered_context"].get<std::string>());
  // This works because parsed() keeps members in printed order. Plain nlohmann::json sorts its
  // keys itself, and the check would then pass whatever the program printed.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["error"]["code"], "ContextIncomplete");
  EXPECT_EQ(json.err.find("{\"code\":\"ContextIncomplete\""), 0u) << json.err;
}

// A bootstrap with an explicit gap, and deltas whose refresh fails, print
// their whole output before they fail.
TEST(KivContextReads, BootstrapGapsAndStaleDeltasFailAfterPrinting) {
  // A-2 differs from A-1 in having no next_action, which is the gap expected for it. A-1 has one,
  // and its bootstrap succeeds. With two ready items there is also no single choice when --work is
  // left out.
  const Project project(ledger_source(),
                        kLedger + "  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works]}\n");
  const uint64_t revision = project.revision();
  const ProcessRun whole = project.run({"context", "bootstrap", "--work", "A-1"});
  EXPECT_EQ(whole.exit, 0) << whole.err;
  const std::string gaps =
      "ContextIncomplete: context incomplete: bootstrap contains explicit gaps; inspect the returned context "
      "before proceeding. ";
  const ProcessRun text = project.run({"context", "bootstrap", "--work", "A-2"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_TRUE(text.err.starts_with(gaps)) << text.err;
  const ProcessRun json = project.run({"--json", "context", "bootstrap", "--work", "A-2"});
  EXPECT_EQ(json.exit, 1);
  const auto value = parsed(json);
  // Two separate runs again: plain output is the rendered_context member of the JSON form, with
  // nothing added.
  EXPECT_EQ(text.out, value["rendered_context"].get<std::string>());
  EXPECT_EQ(value["context"]["gaps"][0]["code"], "missing_next_action");
  // No budget is passed, so this pins the default.
  EXPECT_EQ(value["token_budget"], 1000);
  // Two ready items and no --work: the bootstrap asks for a selection.
  const ProcessRun unselected = project.run({"--json", "context", "bootstrap"});
  EXPECT_EQ(unselected.exit, 1);
  EXPECT_EQ(parsed(unselected)["context"]["gaps"][0]["code"], "work_selection_required");

  // The branch has to be made while the ledger still parses. The revision was read before the
  // bootstraps and is still accepted here, so those recorded nothing.
  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  // The bracket is left open, so this is not valid YAML and the next refresh of the ledger fails.
  write_file(project.root() / "work.yaml", "work_items: [\n");
  const ProcessRun delta = project.run({"context", "delta", "--work", "A-1"});
  EXPECT_EQ(delta.exit, 1);
  EXPECT_EQ(delta.err,
            "SourceStale: source is stale: delta contains source refresh issues; inspect source_issues\n");
  EXPECT_TRUE(delta.out.ends_with(
      "\n}\nDrill down with source history <source-id>, event show <event-id> --full, or object show <kind> "
      "<id> --full.\n"))
      << delta.out;
  // Plain output is the JSON followed by a hint line. The hint has no brace, so the last "}"
  // before a line break closes the JSON, and adding 2 keeps both characters in the part that is
  // parsed.
  const auto stale = nlohmann::ordered_json::parse(delta.out.substr(0, delta.out.rfind("}\n") + 2));
  EXPECT_EQ(stale["source_refresh_ok"], false);
  EXPECT_FALSE(stale["source_issues"].empty());
  const ProcessRun branch = project.run({"branch", "delta", "feat", "--work", "A-1"});
  EXPECT_EQ(branch.exit, 1);
  EXPECT_EQ(branch.err, "SourceStale: source is stale: branch delta contains source refresh issues\n");
  EXPECT_EQ(parsed(branch)["source_refresh_ok"], false);
}

// Two plan sources share a domain; a plan edited or removed after indexing.
TEST(KivSourceReads, AmbiguousReferencesAndAStaleSourceWithoutEvents) {
  const Project project(ledger_source() + plan_source("primary", "PLAN.md") +
                        plan_source("supporting", "MORE.md"));
  write_file(project.root() / "PLAN.md", "# One\n\nFirst.\n");
  write_file(project.root() / "MORE.md", "# Two\n\nSecond.\n");
  project.revision();
  const auto listed = parsed(project.run({"--json", "source", "list"}));
  std::vector<std::string> plans;
  for (const auto& source : listed["sources"])
    if (source["domain"] == "plan") plans.push_back(source["id"]);
  ASSERT_EQ(plans.size(), 2u) << listed.dump();
  // The error names the IDs in ascending order, which need not be the order of the listing. The
  // size check above also has to come first, since plans[1] is used from here on.
  std::ranges::sort(plans);

  const ProcessRun ambiguous = project.run({"source", "show", "plan"});
  EXPECT_EQ(ambiguous.exit, 1);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_EQ(ambiguous.err, "InvalidInput: invalid input: ambiguous source plan; specify one ID: " + plans[0] +
                               ", " + plans[1] + "\n");
  // A full ID picks one source where the domain name matches two.
  const ProcessRun one = project.run({"source", "show", plans[1], "--content"});
  ASSERT_EQ(one.exit, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with(plans[1] + " plan r1 file://")) << one.out;

  // The edit goes to MORE.md while the command below asks for plans[1]. The test therefore relies
  // on the higher ID belonging to the source that the manifest declares second.
  write_file(project.root() / "MORE.md", "# Two\n\nSecond, edited.\n");
  const ProcessRun edited =
      project.run({"source", "show", plans[1], "--content", "--start-line", "1", "--end-line", "1"});
  EXPECT_EQ(edited.exit, 1);
  EXPECT_EQ(edited.out, "");
  EXPECT_EQ(edited.err,
            "SourceConflict: source fingerprint conflict: source bytes changed since indexing; reindex and "
            "obtain a new reference\n");

  // The refresh finds one plan gone; a window after it holds no event.
  fs::remove(project.root() / "MORE.md");
  // `search` refreshes the sources, meets the missing file and fails. That run is what records the
  // loss which the next command reports.
  EXPECT_EQ(project.run({"search", "x"}).exit, 1);
  // The exit code is left unchecked and just the revision is taken. Starting the next window at
  // the current revision makes it empty, so its failure comes from the pending source and not from
  // an event.
  const uint64_t revision = parsed(project.run({"source", "changes"})).value("project_revision", uint64_t{0});
  const ProcessRun stale = project.run({"source", "changes", "--after-revision", std::to_string(revision)});
  EXPECT_EQ(stale.exit, 1);
  const auto window = parsed(stale);
  EXPECT_EQ(window["ok"], false);
  EXPECT_EQ(window["changes"], Json::array());
  EXPECT_EQ(window["pending_source_total"], 1);
  // With a source unresolved there is no revision to continue from, so a caller cannot take this
  // window as processed.
  EXPECT_EQ(window["next_after_revision_when_processed"], nullptr);
  EXPECT_EQ(
      stale.err,
      "SourceStale: source is stale: source changes include unindexed/unavailable sources or unsupported "
      "historical receipts; process the full window and resolve source issues before acknowledging it\n");
  // Printed JSON, with or without --json.
  EXPECT_EQ(project.run({"--json", "source", "changes", "--after-revision", std::to_string(revision)}).out,
            stale.out);
}

// A source dropped from the manifest is retired: its metadata still reads by
// its ID, its content no longer does.
TEST(KivSourceReads, ARetiredSourceShowsItsMetadataButNoContent) {
  const Project project(ledger_source() + plan_source("primary", "PLAN.md"));
  write_file(project.root() / "PLAN.md", "# One\n\nFirst.\n");
  project.revision();
  // The ID has to be fetched while the source is still registered. After the manifest changes, the
  // name `plan` no longer finds it, as the last check of this test shows.
  std::string plan;
  const auto listed = parsed(project.run({"--json", "source", "list"}));
  for (const auto& source : listed["sources"])
    if (source["domain"] == "plan") plan = source["id"];
  ASSERT_FALSE(plan.empty());
  // The manifest loses the plan but PLAN.md stays on disk, so the refused content below is due to
  // the registration and not to a missing file.
  write_file(project.root() / ".kiv" / "project.toml",
             "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n" + ledger_source());
  // Called for its effect: the `status` inside it takes in the shortened manifest and retires the
  // source.
  project.revision();
  const ProcessRun shown = project.run({"--json", "source", "show", plan});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  const auto value = parsed(shown);
  EXPECT_EQ(value["active"], false);
  EXPECT_EQ(value["content_included"], false);
  EXPECT_FALSE(value.contains("content"));
  const ProcessRun content = project.run({"source", "show", plan, "--content"});
  EXPECT_EQ(content.exit, 1);
  EXPECT_EQ(content.out, "");
  EXPECT_EQ(
      content.err,
      "SourceUnavailable: source unavailable: retired source retains metadata and history; content requires "
      "a current source registration\n");
  EXPECT_EQ(project.run({"source", "show", "plan"}).err, "NotFound: not found: source plan\n");
}

TEST(KivSourceReads, FiftyOnePendingSourcesListFiftyAndOmitOne) {
  std::string sources = ledger_source();
  for (int i = 1; i <= 51; ++i) sources += plan_source("supporting", "p" + std::to_string(i) + ".md");
  const Project project(sources);
  for (int i = 1; i <= 51; ++i)
    write_file(project.root() / ("p" + std::to_string(i) + ".md"), "# P\n\nText.\n");
  // The files must be indexed once before they are removed; the search after the removal then
  // finds each of them gone.
  project.revision();
  for (int i = 1; i <= 51; ++i) fs::remove(project.root() / ("p" + std::to_string(i) + ".md"));
  EXPECT_EQ(project.run({"search", "x"}).exit, 1);
  const ProcessRun changes = project.run({"source", "changes"});
  EXPECT_EQ(changes.exit, 1);
  const auto window = parsed(changes);
  // The total counts what is pending, not what is printed: 50 listed and 1 omitted make 51. With
  // 50 sources the limit would not be reached and the omitted count would go untested.
  EXPECT_EQ(window["pending_source_total"], 51);
  EXPECT_EQ(window["pending_sources"].size(), 50u);
  EXPECT_EQ(window["pending_sources_omitted"], 1);
  EXPECT_EQ(window["pending_sources"][0]["freshness"], "unavailable");
}

// A page of exactly the events left has no cursor; a shorter one has a
// cursor that reads back as an object, as an array, or with members of a
// newer writer.
TEST(KivEventReads, CursorsReadBackInEveryForm) {
  const Project project(ledger_source());
  const uint64_t revision = project.revision();
  // Adds an event by hand to those the first refresh recorded, so that a page can be cut short.
  ASSERT_EQ(project
                .run({"event", "append", "--type", "agent.note", "--summary", "n", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  const auto all = parsed(project.run({"--json", "event", "history", "--limit", "1000"}));
  const size_t total = all["events"].size();
  // Below, total - 1 is used as a limit. At least two events keep it at 1 or more, since a limit
  // of 0 would test something else.
  ASSERT_GE(total, 2u) << all.dump();
  // The page is full, yet it has no cursor: being full is not taken as a sign that more follows.
  const auto exact = parsed(project.run({"--json", "event", "history", "--limit", std::to_string(total)}));
  EXPECT_EQ(exact["next_cursor"], nullptr);
  EXPECT_EQ(exact["events"].size(), total);

  // Leaves exactly one event over. With 3 events the page holds 2, the cursor names the second,
  // and reading from it gives the third alone; the event that the cursor names is not repeated.
  const auto page = parsed(project.run({"--json", "event", "history", "--limit", std::to_string(total - 1)}));
  const auto cursor = page["next_cursor"];
  ASSERT_TRUE(cursor.is_object()) << page.dump();
  EXPECT_EQ(cursor["event_id"], page["events"].back()["id"]);
  // `cursor` itself stays as printed, and just this copy gets the extra member. An event cursor
  // accepts a member it does not know, unlike the catalog cursor in the refusals below.
  auto with_note = cursor;
  with_note["note"] = "kept by a newer host";
  // An array has no names, so the order of the four values is what gives them meaning. Four plain
  // values in braces make an array in this library; it builds an object when each element is a
  // pair that starts with a string.
  const nlohmann::ordered_json as_array = {cursor["project_id"], cursor["project_revision"],
                                           cursor["created_at"], cursor["event_id"]};
  for (const auto& form : {cursor.dump(), as_array.dump(), with_note.dump()}) {
    SCOPED_TRACE(form);
    const ProcessRun rest = project.run({"--json", "event", "history", "--cursor", form});
    ASSERT_EQ(rest.exit, 0) << rest.err;
    const auto last = parsed(rest);
    ASSERT_EQ(last["events"].size(), 1u);
    EXPECT_EQ(last["events"][0]["id"], all["events"].back()["id"]);
    EXPECT_EQ(last["next_cursor"], nullptr);
  }

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // In the first case the wrong value is the 15th character of {"project_id":1}: the brace is
  // column 1, the quoted name columns 2 to 13, the colon 14 and the number 15. The second is an
  // array with too few values. The third has the six members of a catalog cursor and one more, and
  // that alone has it refused.
  const Refusal refusals[] = {
      {{"event", "history", "--cursor", R"({"project_id":1})"},
       "Json: invalid type: integer `1`, expected a string at line 1 column 15\n"},
      {{"source", "changes", "--cursor", "[1]", "--through-revision", "1"},
       "InvalidInput: invalid input: invalid source event cursor JSON\n"},
      {{"object", "list", "work", "--cursor",
        R"({"version":1,"project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_revision":1,"kind":"work",)"
        R"("scope":"active","after_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","seventh":0})"},
       "InvalidInput: invalid input: invalid catalog cursor JSON\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args[0]);
    const ProcessRun refused = project.run(r.args);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, r.err);
  }
}

// The nonce that a managed execution's worker answers its probe with is its
// own: no read shows it, not even an execution event read in full.
TEST(KivEventReads, ExecutionNoncesAreWithheldFromEveryRead) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  auto kiv = [&](std::vector<std::string> args) { return project.run(std::move(args)); };
  // A read that reports the current revision, which the session start has to name.
  const uint64_t revision = parsed(kiv({"--json", "session", "list"}))["project_revision"];
  const auto started =
      parsed(kiv({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
                  "INTAKE-001", "--expected-revision", std::to_string(revision)}));
  const std::string session = started["session"]["id"];
  // What follows "--" is the worker's own command line. The answer gives the execution's ID, and
  // the work may still be going on when it arrives.
  const ProcessRun run = kiv(
      {"execution", "run", "--session", session, "--key", "K", "--purpose", "P", "--", "sh", "-c", "exit 0"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string execution = parsed(run)["execution"]["id"];
  nlohmann::ordered_json shown;
  // Asks up to 100 times with 50 ms between, so about 5 seconds of waiting at most. If the
  // execution has not succeeded by then, the assertion after the loop fails and prints the last
  // state seen.
  for (int i = 0; i < 100; ++i) {
    shown = parsed(kiv({"execution", "show", execution}))["execution"];
    if (shown["state"] == "succeeded") break;
    usleep(50000);
  }
  ASSERT_EQ(shown["state"], "succeeded") << shown.dump();
  EXPECT_EQ(shown["worker"]["nonce"], "[sensitive content withheld]");
  // The supervisor's own receipt holds the nonce; no read may show it.
  std::ifstream receipt(project.root / ".kiv" / "executions" / execution / "result.json");
  const std::string nonce = nlohmann::json::parse(receipt)["nonce"];
  // Makes sure that a real value was read before the test goes on to look for its absence.
  ASSERT_EQ(nonce.size(), 26u);

  const ProcessRun history = kiv({"--json", "event", "history", "--limit", "1000"});
  ASSERT_EQ(history.exit, 0) << history.err;
  EXPECT_EQ(history.out.find(nonce), std::string::npos);
  const auto events = parsed(history)["events"];
  // Counts the events that do carry a worker, since some execution events may have none. Without
  // the check after the loop, a renamed member would let this test pass with nothing compared.
  int workers = 0;
  for (const auto& event : events) {
    if (!event["type"].get<std::string>().starts_with("execution.")) continue;
    const ProcessRun full = kiv({"event", "show", event["id"], "--full"});
    ASSERT_EQ(full.exit, 0) << full.err;
    EXPECT_EQ(full.out.find(nonce), std::string::npos) << full.out;
    const auto worker = parsed(full)["payload"]["execution"]["worker"];
    if (worker.is_object()) {
      ++workers;
      EXPECT_EQ(worker["nonce"], "[sensitive content withheld]");
    }
  }
  EXPECT_GT(workers, 0);
  // Exit codes are left out on purpose, because a compile of this work prints its result and then
  // exits with 1. What matters is that there is output, as an empty answer would pass the nonce
  // check without proving anything.
  for (const std::vector<std::string>& read :
       {std::vector<std::string>{"--json", "recovery", "inspect", "--session", session},
        std::vector<std::string>{"--json", "context", "bootstrap", "--work", "INTAKE-001"},
        std::vector<std::string>{"--json", "context", "compile", "--work", "INTAKE-001"}}) {
    SCOPED_TRACE(read[1]);
    const ProcessRun out = kiv(read);
    EXPECT_FALSE(out.out.empty()) << out.err;
    EXPECT_EQ(out.out.find(nonce), std::string::npos);
  }
}

// A branch bound to a Git ref is closed as merged once the ref is in the
// checked-out target; an unbound one is abandoned.
TEST(KivBranchReads, CloseRecordsAGitMergeAndAnAbandonment) {
  const Project project(ledger_source());
  const fs::path& root = project.root();
  // Keeps the store out of the commits. Otherwise `add -A` would track it, and the checkouts below
  // could put an older store back.
  write_file(root / ".gitignore", ".kiv/\n");
  if (git(root, {"init", "-q", "-b", "main"}).exit != 0) GTEST_SKIP() << "git is not available";
  ASSERT_EQ(git(root, {"add", "-A"}).exit, 0);
  ASSERT_EQ(git(root, {"commit", "-qm", "one"}).exit, 0);
  ASSERT_EQ(git(root, {"branch", "feature"}).exit, 0);
  uint64_t revision = project.revision();
  // Reads `revision` when called, so the same expression gives the new number after each increase.
  // The creates add one apiece, which the test counts by hand.
  auto expected = [&] { return std::to_string(revision); };
  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--git-ref", "feature", "--actor", "a", "--reason", "r",
                      "--expected-revision", expected()})
                .exit,
            0);
  ++revision;
  ASSERT_EQ(project
                .run({"branch", "create", "spike", "--actor", "a", "--reason", "r", "--expected-revision",
                      expected()})
                .exit,
            0);
  ++revision;
  // The second commit is made on feature alone, so main lacks it until the merge. A fast-forward
  // moves main to that very commit without a merge commit, which is why the receipt's source
  // commit and head are expected to be equal.
  ASSERT_EQ(git(root, {"checkout", "-q", "feature"}).exit, 0);
  write_file(root / "NOTE.txt", "note\n");
  ASSERT_EQ(git(root, {"add", "NOTE.txt"}).exit, 0);
  ASSERT_EQ(git(root, {"commit", "-qm", "two"}).exit, 0);
  ASSERT_EQ(git(root, {"checkout", "-q", "main"}).exit, 0);
  ASSERT_EQ(git(root, {"merge", "-q", "--ff-only", "feature"}).exit, 0);

  // Both files with closing details are written after the Git work and stay untracked. HEAD is
  // given as the target, and since main is checked out the receipt is expected to name
  // refs/heads/main.
  write_file(root / "merged.json",
             R"({"version": 1, "outcome": "merged", "summary": "Merged", "merge": {"kind": "git", )"
             R"("source_ref": "feature", "target_ref": "HEAD"}, "open_loops": []})");
  const ProcessRun merged =
      project.run({"--json", "branch", "close", "feat", "--input", (root / "merged.json").string(), "--actor",
                   "a", "--reason", "r", "--expected-revision", expected()});
  ASSERT_EQ(merged.exit, 0) << merged.err;
  const auto closure = parsed(merged);
  EXPECT_EQ(closure["ok"], true);
  EXPECT_EQ(closure["branch"]["status"], "merged");
  EXPECT_EQ(closure["receipt"]["merge"]["target"]["resolved_ref"], "refs/heads/main");
  EXPECT_EQ(closure["receipt"]["merge"]["source"]["commit_sha"], closure["receipt"]["merge"]["head_sha"]);
  EXPECT_EQ(closure["git_write_performed"], false);
  // Taken from the answer, so the next close does not depend on how many revisions this one used.
  revision = closure["project_revision"];

  // spike was created without a Git ref, so its closing details have no merge part.
  write_file(root / "dropped.json",
             R"({"version": 1, "outcome": "abandoned", "summary": "Dropped", "open_loops": []})");
  const ProcessRun dropped =
      project.run({"branch", "close", "spike", "--input", (root / "dropped.json").string(), "--actor", "a",
                   "--reason", "r", "--expected-revision", expected()});
  ASSERT_EQ(dropped.exit, 0) << dropped.err;
  EXPECT_TRUE(dropped.out.starts_with("Closed work branch spike (")) << dropped.out;
  EXPECT_TRUE(dropped.out.ends_with(
      "\nOpen-loop dispositions: 0\nSessions and history retained; no source work item was completed by this "
      "command.\n"))
      << dropped.out;
  const ProcessRun list = project.run({"branch", "list"});
  ASSERT_EQ(list.exit, 0) << list.err;
  EXPECT_NE(list.out.find(") [merged] fork="), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(") [abandoned] fork="), std::string::npos) << list.out;
  // Closed branches stay in the plain listing: both are still counted after one was merged and the
  // other abandoned.
  EXPECT_TRUE(list.out.ends_with("Work branches: 2 of 2 (offset 0, more: false)\n")) << list.out;
  const auto shown = parsed(project.run({"--json", "branch", "show", "feat"}));
  EXPECT_EQ(shown["record"]["closure"]["receipt"]["outcome"], "merged");
}

// `branch list` and `branch show` only read: a store never brought to the
// current schema is refused and stays as it was.
TEST(KivBranchReads, ListAndShowNeverMigrateTheStore) {
  // revision() must not be called in this test. It would build the schema, and the store would no
  // longer be the empty file that the refusals and the size check depend on.
  const Project project(ledger_source());
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"branch", "list"}, std::vector<std::string>{"branch", "show", "main"}}) {
    SCOPED_TRACE(line[1]);
    const ProcessRun refused = project.run(line);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(
        refused.err,
        "Storage: storage error: read queries require a current KIV database; use doctor to inspect it\n");
    // Creating even one table would make the file grow, so a size of 0 shows that the read left no
    // schema behind.
    EXPECT_EQ(fs::file_size(project.root() / ".kiv" / "state.db"), 0u);
  }
}

// A store whose schema text is damaged: every read reports the store's own
// error (valid JSON, whatever bytes the damage left) and sends the reader to
// the store, not to the sources.
TEST(KivStoreReads, ADamagedStoreIsReportedAsTheStoresOwnError) {
  const Project project(ledger_source());
  // Besides checking setup, this call builds the schema that is damaged next.
  ASSERT_GT(project.revision(), 0u);
  {
    const fs::path database = project.root() / ".kiv" / "state.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // writable_schema lets an UPDATE rewrite the stored schema text, which SQLite parses when a
    // new connection loads it. The bytes ff and fe cannot occur in UTF-8, so an answer that
    // repeated them raw would not parse as JSON. An UPDATE that matches no row is still SQLITE_OK:
    // if event_delta is renamed, this passes and the checks below fail instead.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql='CREATE INDEX "
                           "\xff\xfe ON events(id)' WHERE name='event_delta'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the program runs, so that it opens the damaged file with no other connection
    // in the way.
    sqlite3_close(db);
  }

  const ProcessRun json = project.run({"--json", "status"});
  EXPECT_EQ(json.exit, 1);
  const auto value = parsed(json);
  ASSERT_TRUE(value.is_object()) << json.out;
  EXPECT_EQ(value["error"]["code"], "Storage");
  EXPECT_NE(value["error"]["message"].get<std::string>().find("malformed database schema"), std::string::npos)
      << json.out;
  // The gap and the proposed action both point at the store, so a reader is not sent to look for a
  // fault in the sources.
  EXPECT_EQ(value["organization"]["gaps"][0]["code"], "store_unreadable");
  EXPECT_EQ(value["organization"]["gaps"][0]["target"], "store");
  EXPECT_EQ(value["organization"]["actions"][0]["id"], "store");
  EXPECT_NE(value["next_action"].get<std::string>().find("kiv doctor"), std::string::npos);

  const ProcessRun text = project.run({"status"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_NE(text.out.find("- store_unreadable [store]: storage error: malformed database schema"),
            std::string::npos)
      << text.out;
  // Ensures that the plain form does not fall back to the advice meant for a broken source.
  EXPECT_EQ(text.out.find("Repair the source"), std::string::npos) << text.out;
}

// SQLite's message about a damaged store quotes the damaged bytes: where they read as a secret, only they
// are withheld, and SQLite's own words stay, on the command line and in the doctor alike.
TEST(KivStoreReads, ADamagedStoreThatQuotesSecretLookingBytesKeepsSqlitesWords) {
  const Project project(ledger_source());
  ASSERT_GT(project.revision(), 0u);
  {
    const fs::path database = project.root() / ".kiv" / "state.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // SQLite puts the name of the broken schema entry into its message, so renaming the entry
    // brings the secret-looking text into the error. The name inside the SQL is changed to match,
    // and the index names a column `nope` to make the entry unusable.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET name='token=QmFzZTY0dGV4dA', "
                     "sql='CREATE INDEX \"token=QmFzZTY0dGV4dA\" ON events(nope)' WHERE name='event_delta'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"--json", "status"}, {"--json", "doctor", "--database-only"}}) {
    const ProcessRun run = project.run(line);
    SCOPED_TRACE(line[1]);
    // Both streams are joined, so the check holds whichever of them a command writes the error to,
    // and the bytes must be missing from both.
    const std::string shown = run.out + run.err;
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(shown.find("storage error: malformed database schema [sensitive content withheld]"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("QmFzZTY0dGV4dA"), std::string::npos) << shown;
  }
}

// `cmd` run where the project's folder is a read-only mount of its own; none
// when this system lets the test make no such mount.
std::optional<ProcessRun> on_read_only_mount(const fs::path& folder, std::vector<std::string> cmd) {
  // unshare gives the command its own mount namespace and maps the user to root in it, so the
  // mount needs no real root rights and ends with the process. In the script "sh" is $0 and the
  // folder $1; `shift` drops the folder and `exec` runs what is left. The bind comes first and a
  // remount then makes it read-only. Exit 125 reports that one of these mounts failed.
  std::vector<std::string> args = {
      "--mount",
      "--map-root-user",
      "sh",
      "-c",
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 125; shift; exec \"$@\"",
      "sh",
      folder.string()};
  args.insert(args.end(), cmd.begin(), cmd.end());
  if (!fs::exists("/usr/bin/unshare")) return std::nullopt;
  ProcessRun run = run_program("/usr/bin/unshare", args);
  // Separates "no such mount here" from a failure of `cmd`: either the script's 125, or a failure
  // that printed nothing on stdout and names unshare on stderr. Other results are the command's
  // own, since `exec` passes its exit code through.
  if (run.exit == 125 || (run.exit != 0 && run.out.empty() && run.err.find("unshare") != std::string::npos))
    return std::nullopt;
  return run;
}

// A projection leaves each row's source revision and fingerprint to its
// source's row, and every read gives them composed: the answers name the
// source's revision and fingerprint, and are the ones a store answers whose
// rows hold those values themselves, as earlier releases wrote every row.
TEST(KivStoreReads, RowsThatFollowTheirSourceAnswerAsRowsHoldingTheirOwnProvenance) {
  const Project project(ledger_source() + plan_source("supporting", "PLAN.md"),
                        kLedger +
                            "  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works], "
                            "next_action: Follow, depends_on: [A-1]}\n");
  write_file(project.root() / "PLAN.md", "# One\n\nFirst.\n");
  ASSERT_GT(project.revision(), 0u);
  // The order counts: the fingerprint check below takes index 2, `work show A-2`. Add new reads at
  // the end, or change that index.
  const std::vector<std::vector<std::string>> reads = {
      {"status"},
      {"ready"},
      {"work", "show", "A-2"},
      {"object", "show", "goal", "G-1"},
      {"object", "list", "work"},
      {"object", "list", "plan"},
      {"object", "list", "relation"},
      {"search", "One"},
      {"context", "compile", "--work", "A-2", "--detached"},
  };
  // Joins exit code, stdout and stderr into one text per read, so a difference in any of them
  // shows. `args` is a copy, which keeps the added --json out of `reads` for the second round and
  // for named().
  const auto answers = [&] {
    std::vector<std::string> out;
    for (std::vector<std::string> args : reads) {
      args.insert(args.begin(), "--json");
      const ProcessRun run = project.run(args);
      out.push_back(std::to_string(run.exit) + "\n" + run.out + run.err);
    }
    return out;
  };
  // Turns a read back into its command line for failure messages, such as "work show A-2".
  const auto named = [&](size_t i) {
    std::string out;
    for (const std::string& word : reads[i]) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  const std::vector<std::string> following = answers();
  // A row that follows its source stores revision 0, as the WHERE clause further down shows. A 0
  // or an empty fingerprint in an answer would mean that the stored row was printed without its
  // source's values.
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(following[i].find("\"source_revision\": 0"), std::string::npos) << named(i) << following[i];
    EXPECT_EQ(following[i].find("\"source_fingerprint\": \"\""), std::string::npos)
        << named(i) << following[i];
  }
  EXPECT_NE(following[2].find("\"source_fingerprint\": \"sha256:"), std::string::npos) << following[2];

  {
    const fs::path database = project.root() / ".kiv" / "state.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // Rewrites the rows to hold their source's values themselves. Revision 0 selects the rows that
    // still follow their source. The values go into the column and the source reference and,
    // except for edges, also into the copy of that reference within the payload. One transaction
    // covers the tables, so none is left half converted.
    std::string held = "BEGIN;";
    for (const std::string table :
         {"goals", "plans", "rules", "work_items", "decisions", "evidence", "edges"}) {
      held += "UPDATE " + table +
              " AS e SET source_revision=s.revision,source_ref_json=json_set(e.source_ref_json,"
              "'$.source_fingerprint',s.fingerprint,'$.source_revision',s.revision)";
      if (table != "edges")
        held +=
            ",payload_json=json_set(e.payload_json,'$.source_ref.source_fingerprint',s.fingerprint,"
            "'$.source_ref.source_revision',s.revision)";
      held += " FROM sources s WHERE s.id=e.source_id AND e.source_revision=0;";
    }
    held += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, held.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The goal, both items, the plan and the three edges.
    EXPECT_EQ(sqlite3_total_changes(db), 7);
    sqlite3_close(db);
  }
  const std::vector<std::string> holding = answers();
  // The texts are compared whole, so a read added to the list must not print something that
  // differs from run to run, such as the current time.
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(holding[i], following[i]) << named(i);
}

// On a read-only file system the reads of an unchanged project answer, as on
// a writable one; a write says that the store is read-only.
TEST(KivStoreReads, AnUnchangedProjectIsReadOnAReadOnlyMount) {
  const Project project(ledger_source());
  // Brings the store up to date while it can still be written, since the read-only runs cannot
  // record a refresh.
  const uint64_t revision = project.revision();
  const std::string root = project.root().string();
  // Each call gets a mount of its own that ends with the command. Outside it the folder stays
  // writable, which lets the test edit the ledger below and refresh normally at the end.
  const auto kiv = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {KIV_BINARY, "--project", root, "--json"});
    return on_read_only_mount(project.root(), args);
  };
  // A first run just to learn whether such a mount can be made; if not, the test is skipped and
  // not failed.
  const auto probe = kiv({"status"});
  if (!probe) GTEST_SKIP() << "this system lets the test make no read-only mount";
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--cached"},
        std::vector<std::string>{"ready"}, std::vector<std::string>{"work", "show", "A-1"},
        std::vector<std::string>{"search", "One"}, std::vector<std::string>{"doctor"}}) {
    SCOPED_TRACE(line[0]);
    const auto read = kiv(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exit, 0) << read->err << read->out;
    const auto value = parsed(*read);
    ASSERT_TRUE(value.is_object()) << read->out;
    // The doctor's answer is left out of the revision check; for it, a successful exit and a JSON
    // object are enough.
    if (line[0] != "doctor") {
      EXPECT_EQ(value["project_revision"], revision);
    }
  }
  // The expected revision is current, so the read-only store is what stops this write.
  const auto write = kiv({"event", "append", "--type", "test.note", "--summary", "s", "--expected-revision",
                          std::to_string(revision)});
  ASSERT_TRUE(write);
  EXPECT_EQ(write->exit, 1);
  EXPECT_NE(write->err.find("KIV database is read-only (read-only file system)"), std::string::npos)
      << write->err;

  // A source edited since the last refresh cannot be recorded there: a read
  // says so, and a cached read still shows the recorded state.
  write_file(project.root() / "work.yaml", kLedger + "  A-2: {title: Two, status: ready, goals: [G-1]}\n");
  const auto stale = kiv({"status"});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->exit, 1);
  EXPECT_EQ(parsed(*stale)["error"]["code"], "SourceStale") << stale->out;
  EXPECT_NE(stale->err.find("sources changed since the store last recorded them, and the store is read-only"),
            std::string::npos)
      << stale->err;
  // --cached answers from the store without comparing the sources, so it succeeds where the plain
  // `status` just failed, and it still gives the old revision.
  const auto cached = kiv({"status", "--cached"});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->exit, 0) << cached->err;
  EXPECT_EQ(parsed(*cached)["project_revision"], revision);
  // Back on the writable folder, the same edit is recorded and moves the revision on.
  EXPECT_GT(project.revision(), revision);
}

// A query the search refuses is refused before anything is read or written:
// the store's files are as they were, and a text that is not UTF-8 is called
// the bad query it is.
TEST(KivSearch, ARefusedQueryLeavesTheStoreUntouched) {
  const Project project(ledger_source());
  ASSERT_GT(project.revision(), 0u);
  const fs::path db = project.root() / ".kiv" / "state.db";
  // In SQLite's write-ahead mode new pages go to the -wal file first, so the main file alone could
  // look unchanged after a write.
  const std::string before = slurp(db) + slurp(db.string() + "-wal");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first text has neither letters nor digits, the second limit is one below the range, and
  // the third query ends in a byte that cannot occur in UTF-8. The third also asks for --json, so
  // its error is a JSON object on stderr.
  const Case cases[] = {
      {{"search", "?!"}, "InvalidInput: invalid input: search text requires letters or digits\n"},
      {{"search", "x", "--limit", "0"}, "InvalidInput: invalid input: search limit must be 1..100\n"},
      {{"--json", "search", "x\xff"},
       "{\"code\":\"InvalidInput\",\"message\":\"invalid input: search query must be UTF-8 text\"}\n"},
  };
  for (const Case& c : cases) {
    const ProcessRun refused = project.run(c.args);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.message);
  }
  // Has to come before the search that succeeds, because a search that is accepted refreshes the
  // project and may write.
  EXPECT_EQ(slurp(db) + slurp(db.string() + "-wal"), before);
  EXPECT_EQ(project.run({"search", "One"}).exit, 0);
}

// The context of intake work has required gaps: compile prints all of it and
// then fails; delta prints one JSON for both forms; the bootstrap keeps its
// members' order.
TEST(KivContext, CompileDeltaAndBootstrapThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;

  const ProcessRun text = project.run({"context", "compile", "--work", "INTAKE-001"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_TRUE(text.out.starts_with("Project: ")) << text.out;
  EXPECT_TRUE(
      text.err.starts_with("ContextIncomplete: context incomplete: L1 has required gaps; inspect "
                           "completeness before execution; context hash "))
      << text.err;
  const ProcessRun json = project.run({"--json", "context", "compile", "--work", "INTAKE-001"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_EQ(member_line(json.out, "ok"), "false");
  EXPECT_EQ(member_line(json.out, "level"), "\"L1\"");
  EXPECT_EQ(nested_text(json.out, "error", "code"), "ContextIncomplete");
  // Two starting points in one command are a usage error, with exit 2 instead of the 1 that
  // refusals and incomplete results give.
  const ProcessRun both = project.run(
      {"context", "compile", "--checkpoint", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "--after-revision", "5"});
  EXPECT_EQ(both.exit, 2);
  EXPECT_EQ(both.out, "");

  const ProcessRun delta_text = project.run({"context", "delta", "--work", "INTAKE-001"});
  const ProcessRun delta_json = project.run({"--json", "context", "delta", "--work", "INTAKE-001"});
  ASSERT_EQ(delta_json.exit, 0) << delta_json.err;
  // Both forms are the same JSON to the byte, and the plain one has a single hint line after it.
  // Two runs are compared, so the first delta must not change the second.
  EXPECT_EQ(delta_text.out,
            delta_json.out +
                "Drill down with source history <source-id>, event show <event-id> --full, or "
                "object show <kind> <id> --full.\n");
  ASSERT_TRUE(delta_json.out.starts_with("{\n  \"branch_context\": {\n")) << delta_json.out;
  const auto refresh_ok = delta_json.out.find("\n  \"source_refresh_ok\": true,\n");
  const auto issues = delta_json.out.find("\n  \"source_issues\": ");
  const auto delta = delta_json.out.find("\n  \"delta\": {");
  // A missing text gives npos, the largest value. If refresh_ok or issues is missing, the
  // comparison after it is false; delta stands last and needs its own test, as npos there would
  // still be larger than the others.
  EXPECT_TRUE(refresh_ok < issues && issues < delta && delta != std::string::npos) << delta_json.out;

  const ProcessRun bootstrap = project.run({"--json", "context", "bootstrap", "--work", "INTAKE-001"});
  // The start and the end of the text are matched literally, so reordering the members fails here
  // even though the JSON would mean the same.
  EXPECT_TRUE(bootstrap.out.starts_with("{\n  \"level\": \"L0\",\n  \"context\": {\n  ")) << bootstrap.out;
  EXPECT_TRUE(
      bootstrap.out.ends_with("\n  \"token_scope\": \"rendered_context; excludes transport envelope and "
                              "surrounding conversation\"\n}\n"))
      << bootstrap.out;
  EXPECT_EQ(bootstrap.out.find("workstream_identity"), std::string::npos);
}

// Event history pages by a cursor that reads back; objects, catalog pages and
// search hits of the intake work.
TEST(KivReads, EventsObjectsCatalogAndSearchThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;

  // In this form an event is one line, so the number of lines is the number of events as long as
  // no cursor line follows; the check for "next_cursor" makes sure of that.
  const ProcessRun all = project.run({"event", "history", "--limit", "1000"});
  ASSERT_EQ(all.exit, 0) << all.err;
  const std::vector<std::string> events = lines_of(all.out);
  ASSERT_GE(events.size(), 2u) << all.out;
  EXPECT_EQ(all.out.find("next_cursor"), std::string::npos);
  EXPECT_EQ(project.run({"event", "history", "--limit", std::to_string(events.size())}).out, all.out);
  // One event fewer, but the cursor adds a line. With 5 events a limit of 4 prints 4 events and
  // the cursor, again 5 lines.
  const ProcessRun page = project.run({"event", "history", "--limit", std::to_string(events.size() - 1)});
  const std::vector<std::string> paged = lines_of(page.out);
  ASSERT_EQ(paged.size(), events.size()) << page.out;
  ASSERT_TRUE(paged.back().starts_with("next_cursor: {\"project_id\":\"")) << page.out;
  // "next_cursor: " is 13 characters long: 11 for the name, then the colon and the space. What
  // remains is the JSON that --cursor takes.
  const std::string cursor = paged.back().substr(13);
  EXPECT_EQ(project.run({"event", "history", "--cursor", cursor}).out, events.back() + "\n");
  EXPECT_EQ(project.run({"event", "history", "--cursor", cursor, "--after-revision", "5"}).exit, 2);

  // The event's ID is the second word of its line: 26 characters from just after the first space.
  const std::string first = events.front().substr(events.front().find(' ') + 1, 26);
  const ProcessRun shown = project.run({"event", "show", first});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("\n  \"id\": \"" + first + "\",\n"), std::string::npos) << shown.out;
  // A limit of one byte is too small for an event's content, so the command refuses it instead of
  // printing a shortened one.
  const ProcessRun capped = project.run({"event", "show", first, "--full", "--max-bytes", "1"});
  EXPECT_EQ(capped.exit, 1);
  EXPECT_TRUE(capped.err.starts_with("InvalidInput: invalid input: content has ")) << capped.err;
  EXPECT_TRUE(capped.err.ends_with(" bytes; read limit is 1\n")) << capped.err;

  const ProcessRun work = project.run({"object", "show", "work", "INTAKE-001"});
  ASSERT_EQ(work.exit, 0) << work.err;
  EXPECT_EQ(member_line(work.out, "external_key"), "\"INTAKE-001\"");

  // One item per page, with more than one to list, makes sure that there is a cursor to go on
  // with.
  const ProcessRun listed = project.run({"--json", "object", "list", "work", "--limit", "1"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(member_line(listed.out, "has_more"), "true");
  const std::string catalog_cursor = object_member(listed.out, "next_cursor");
  ASSERT_NE(catalog_cursor, "<absent>") << listed.out;
  EXPECT_EQ(project.run({"object", "list", "work", "--cursor", catalog_cursor}).exit, 0);
  // The first project path does not exist, yet the answer is about the limit of 201, so the limit
  // is checked before the project is opened. In the second case the cursor comes from a listing
  // without --scope and is refused with `--scope all`.
  check_cases({
      {{"--project", "/nonexistent/kiv-project", "object", "list", "goal", "--limit", "201"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: catalog limit must be 1..200\n"}},
      {{"--project", project.root.string(), "object", "list", "work", "--scope", "all", "--cursor",
        catalog_cursor},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: catalog cursor belongs to another version, project, kind or scope\n"}},
  });

  const ProcessRun found = project.run({"--json", "search", "Verify", "--type", "work"});
  ASSERT_EQ(found.exit, 0) << found.err;
  // The short name `work` on the command line is reported back as the kind work_item.
  EXPECT_EQ(nested_text(found.out, "query", "kind"), "work_item");
  const ProcessRun cached = project.run({"search", "Verify", "--cached"});
  EXPECT_EQ(cached.exit, 0) << cached.err;
  EXPECT_TRUE(cached.out.starts_with("Results: 3; revision: ")) << cached.out;

  // Any write ends the traversal the cursor belongs to.
  const std::string revision = member_line(listed.out, "project_revision");
  // The revision comes from the listing, so this append also shows that the reads since then
  // recorded nothing. A note changes no work item, yet it is enough to end the paging.
  ASSERT_EQ(
      project.run({"event", "append", "--type", "note", "--summary", "s", "--expected-revision", revision})
          .exit,
      0);
  const ProcessRun moved = project.run({"object", "list", "work", "--cursor", catalog_cursor});
  EXPECT_EQ(moved.exit, 1);
  EXPECT_EQ(moved.out, "");
  EXPECT_TRUE(moved.err.starts_with("RevisionConflict: ")) << moved.err;

  // A saved checkpoint reads back with its receipt and its recorded delta.
  const std::string next = std::to_string(std::stoull(revision) + 1);
  ASSERT_EQ(project
                .run({"session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
                      "INTAKE-001", "--expected-revision", next})
                .exit,
            0);
  const ProcessRun saved = project.run(
      {"--json", "session", "checkpoint", "--context-hash", std::string(64, 'a'), "--digest", "Read it",
       "--next-action", "Draw it", "--expected-project-revision", std::to_string(std::stoull(next) + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const std::string checkpoint = nested_text(saved.out, "checkpoint", "id");
  const ProcessRun full = project.run({"--json", "object", "show", "checkpoint", checkpoint, "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(nested_text(full.out, "object", "digest"), "Read it");
  EXPECT_NE(object_member(full.out, "checkpoint_save"), "<absent>");
  EXPECT_NE(object_member(full.out, "session_delta"), "<absent>");
  // The first case asks for a revision of the checkpoint itself, not of the project, and compares
  // just the start of the message, so the actual number stays open. In the second, a short key
  // like the ones that name work items is refused, because a checkpoint is found by its full ID.
  check_cases({
      {{"--project", project.root.string(), "object", "show", "checkpoint", checkpoint, "--entity-revision",
        "9"},
       1,
       kNothing,
       {Expect::Prefix, "RevisionConflict: revision conflict: expected 9, actual "}},
      {{"--project", project.root.string(), "object", "show", "checkpoint", "C-1"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: checkpoint ID: invalid length\n"}},
  });
}

}  // namespace

}  // namespace reads_e2e
