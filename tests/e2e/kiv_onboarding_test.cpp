// Bringing a project under care through the built `kiv`, as a new user does:
// the intake preview of a real-looking repository, the first look at its
// status and claim queue, and the way to a first claimable item using only
// what the outputs say.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "printed_lines.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"
#include "store/sqlite/connection.hpp"

namespace onboarding_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::TempDir;

using kiv_e2e::write_file;

Json parsed(const ProcessRun& run) {
  return kiv_e2e::parsed_output(run);
}

// A fresh Git repository in a private folder.
class Repository {
 public:
  Repository() {
    fs::create_directories(root_);
    const ProcessRun git = kiv_e2e::run_program("/usr/bin/git", {"init", "-q", root_.string()});
    EXPECT_EQ(git.exit, 0) << git.err;
  }
  ProcessRun kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv_e2e::run_program(KIV_BINARY, args);
  }
  void write(const std::string& path, const std::string& bytes) const { write_file(root_ / path, bytes); }
  const fs::path& root() const { return root_; }
  // A folder beside it, outside the project.
  fs::path outside(const std::string& name) const { return dir_.path() / name; }
  // The folder moved (with its store) to another name beside it.
  void move_to(const std::string& name) {
    const fs::path to = dir_.path() / name;
    fs::rename(root_, to);
    root_ = to;
  }

 private:
  TempDir dir_{"kiv-onboard-"};
  fs::path root_ = dir_.path() / "repo";
};

// The findings of a preview as "path line category source".
std::vector<std::string> findings_of(const Json& preview) {
  std::vector<std::string> out;
  for (const Json& f : preview.value("content_findings", Json::array()))
    out.push_back(f.value("path", "") + " " + f["line"].dump() + " " + f.value("category", "") + " " +
                  (f.value("source", false) ? "source" : "left out"));
  return out;
}

// A README line that shows where a credential goes is no finding; a file
// with a real one is named with its line and category, and the preview still
// lists the sources it proposes.
TEST(KivOnboarding, TheInitPreviewNamesContentFindingsInsteadOfFailing) {
  struct Case {
    std::string readme_line;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"git clone https://<user>:<token>@github.com/o/r", {}},
      {"git clone https://${USER}:${TOKEN}@github.com/o/r", {}},
      {"git clone https://[redacted]:[redacted]@github.com/o/r", {}},
      // A well-known local default is still a password in a URL.
      {"postgres://postgres:postgres@localhost:5432/db", {"README.md 1 credential source"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readme_line);
    Repository repo;
    repo.write("README.md", c.readme_line + "\n");
    const ProcessRun preview = repo.kiv({"init", "--json"});
    ASSERT_EQ(preview.exit, 0) << preview.err;
    const Json shown = parsed(preview);
    EXPECT_EQ(shown.value("status", ""), "preview");
    EXPECT_EQ(findings_of(shown), c.findings);
    EXPECT_EQ(shown["authority_mapping"]["sources"].size(), 3u) << preview.out;
    EXPECT_EQ(shown["preview"].value("can_apply", true), c.findings.empty());
    EXPECT_FALSE(fs::exists(repo.root() / ".kiv"));
  }

  // A file that is no source is left out of what kiv reads, and says so.
  Repository repo;
  repo.write("README.md", "# Service\n");
  repo.write("docker-compose.yml", "services:\n  api:\n    environment:\n      - NODE_ENV=development\n");
  const ProcessRun preview = repo.kiv({"init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const Json shown = parsed(preview);
  EXPECT_EQ(findings_of(shown), std::vector<std::string>{"docker-compose.yml 4 environment_dump left out"});
  EXPECT_NE(shown["content_findings"][0].value("next_action", "").find("out of what it reads"),
            std::string::npos);
  EXPECT_TRUE(shown["preview"].value("can_apply", false));
  EXPECT_EQ(repo.kiv({"init", "--accept"}).exit, 0);
}

// The decisions folders a preview proposes.
std::vector<std::string> decision_folders(const Json& preview) {
  std::vector<std::string> out;
  for (const Json& s : preview["authority_mapping"]["sources"])
    if (s.value("domain", "") == "decisions") out.push_back(s.value("path", ""));
  return out;
}

// The draft's observations that name a folder, by the folder they start with.
std::vector<std::string> folder_observations(const Json& preview) {
  std::vector<std::string> out;
  for (const Json& o : preview["draft"].value("observations", Json::array()))
    if (o.get<std::string>().starts_with("docs/")) out.push_back(o.get<std::string>());
  return out;
}

// The ADR folder beside a folder of prose pages is proposed, the prose folder is not, and the preview
// names the folder it left out with the road that adds it; that road, followed after the accept, adds it.
TEST(KivOnboarding, TheIntakeProposesFoldersOfDecisionRecordsAndNamesWhatItLeavesOut) {
  Repository repo;
  repo.write("README.md", "# App\n\nx.\n");
  repo.write("docs/architecture/module-structure.md", "# Module structure\n\nHow modules are laid out.\n");
  repo.write("docs/engineering/adr/0001-kotlin.md",
             "# Switch to Kotlin\n\n- Status: accepted\n\n## Decision\n\nWrite new code in Kotlin.\n");
  const Json shown = parsed(repo.kiv({"init"}));
  EXPECT_EQ(decision_folders(shown), std::vector<std::string>{"docs/engineering/adr"}) << shown.dump(2);
  const std::vector<std::string> left = folder_observations(shown);
  ASSERT_EQ(left.size(), 1u) << shown["draft"].dump(2);
  EXPECT_TRUE(
      left[0].starts_with("docs/architecture is not proposed as a decisions source: none of its 1 "
                          "Markdown file looks like a decision record"))
      << left[0];
  EXPECT_NE(left[0].find("add it with kiv source configure --manifest <copy>"), std::string::npos) << left[0];

  // Without the ADR folder the prose folder is still no decisions source.
  fs::remove_all(repo.root() / "docs/engineering");
  EXPECT_EQ(decision_folders(parsed(repo.kiv({"init"}))), std::vector<std::string>{});

  // A decision record among prose pages: named with its count, and added by the road the preview names.
  repo.write("docs/architecture/overview.md", "# Overview\n\nThe parts.\n");
  repo.write("docs/architecture/0002-gradle.md", "# Use Gradle\n\n* Status: accepted\n\nGradle.\n");
  const Json again = parsed(repo.kiv({"init"}));
  EXPECT_EQ(decision_folders(again), std::vector<std::string>{});
  ASSERT_EQ(folder_observations(again).size(), 1u);
  EXPECT_TRUE(folder_observations(again)[0].starts_with(
      "docs/architecture is not proposed as a decisions source: 1 of its 3 Markdown files looks like a "
      "decision record"))
      << folder_observations(again)[0];
  ASSERT_EQ(kiv_e2e::run_printed(again.value("accept_command", "")).exit, 0);
  const fs::path copy = repo.outside("project.toml");
  write_file(copy, kiv_e2e::slurp(repo.root() / ".kiv/project.toml") +
                       "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = "
                       "\"docs/architecture\"\nadapter = \"markdown-directory-v1\"\n");
  const Json configure = parsed(repo.kiv({"source", "configure", "--manifest", copy.string()}));
  ASSERT_EQ(kiv_e2e::run_printed(configure.value("accept_command", "")).exit, 0) << configure.dump(2);
  const Json listed = parsed(repo.kiv({"--json", "source", "list"}));
  size_t architecture = 0;
  for (const Json& row : listed["sources"])
    if (row.value("domain", "") == "decisions" &&
        row.value("locator", "").find("/docs/architecture/") != std::string::npos)
      ++architecture;
  EXPECT_EQ(architecture, 3u) << listed.dump(2);
}

// Folders of decision records outside docs, doc and documentation: the layouts adr-tools and other templates
// make at the root, and the folder a .adr-dir file names (adr-tools' convention). A fresh init proposes
// each, the .adr-dir one first. A project initialised with a mapping that reads none of them (made before
// they were found, or chosen without them) hears of each from init, with the source configure road, which
// adds it; init then names only the others.
TEST(KivOnboarding, DecisionFoldersAtTheRootAndWhereAdrDirPointsAreProposedAndNamed) {
  Repository repo;
  repo.write("README.md", "# App\n\nx.\n");
  repo.write("architecture/decisions/0001-kotlin.md",
             "# 1. Use Kotlin\n\n## Status\n\nAccepted\n\n## Decision\n\nWrite new code in Kotlin.\n");
  repo.write("architecture/overview.md", "# Overview\n\nThe parts.\n");
  repo.write("decisions/use-a-queue.md", "---\nstatus: accepted\n---\n# Use a queue\n\nWe use a queue.\n");
  repo.write(".adr-dir", "records/adr\n");
  repo.write("records/adr/0001-rest.md", "# Use REST\n\n* Status: accepted\n\nThe API speaks REST.\n");
  const Json fresh = parsed(repo.kiv({"init"}));
  EXPECT_EQ(decision_folders(fresh),
            (std::vector<std::string>{"records/adr", "decisions", "architecture/decisions"}))
      << fresh.dump(2);

  const fs::path manifest = repo.outside("m.toml");
  write_file(manifest,
             "[project]\nname = \"app\"\n\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = "
             "\"README.md\"\nadapter = \"markdown-heading-v1\"\n");
  ASSERT_EQ(repo.kiv({"init", "--manifest", manifest.string(), "--accept"}).exit, 0);
  const auto unmapped = [&] {
    std::vector<std::string> out;
    const Json shown = parsed(repo.kiv({"--json", "init"}));
    for (const Json& folder : shown.value("unmapped_decision_folders", Json::array()))
      out.push_back(folder.value("path", "") + " " + std::to_string(folder.value("records", 0)));
    return out;
  };
  EXPECT_EQ(unmapped(),
            (std::vector<std::string>{"records/adr 1", "decisions 1", "architecture/decisions 1"}));
  const ProcessRun text = repo.kiv({"init"});
  ASSERT_EQ(text.exit, 0) << text.err;
  const std::string named = kiv_e2e::between(text.out, "adapter = \"markdown-heading-v1\"\noptions = {}\n\n",
                                             "Use init --accept with this mapping to initialize.\n");
  EXPECT_EQ(kiv_e2e::lines_of(named).size(), 3u) << text.out;
  EXPECT_TRUE(named.starts_with(
      "records/adr is a folder init proposes for decision records (1 Markdown record), and no decisions "
      "source of .kiv/project.toml reads it. To read it as decisions, add it with kiv source configure "
      "--manifest <copy>, the copy of .kiv/project.toml with one more [[sources]] table: domain = "
      "\"decisions\", role = \"supporting\", path = \"records/adr\", adapter = \"markdown-directory-v1\".\n"))
      << text.out;

  // The road, followed: the folder is read, and init names the two others.
  const fs::path copy = repo.outside("project.toml");
  write_file(copy, kiv_e2e::slurp(repo.root() / ".kiv/project.toml") +
                       "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = "
                       "\"records/adr\"\nadapter = \"markdown-directory-v1\"\n");
  const Json configure = parsed(repo.kiv({"source", "configure", "--manifest", copy.string()}));
  ASSERT_EQ(kiv_e2e::run_printed(configure.value("accept_command", "")).exit, 0) << configure.dump(2);
  EXPECT_EQ(unmapped(), (std::vector<std::string>{"decisions 1", "architecture/decisions 1"}));
  const Json decisions = parsed(repo.kiv({"--json", "object", "list", "decision"}));
  ASSERT_EQ(decisions["items"].size(), 1u) << decisions.dump(2);
  EXPECT_EQ(decisions["items"][0].value("title", ""), "Use REST");
}

// The two records an earlier release's reading of decision records read short of what they say: a
// "## Status" section (Nygard's and adr-tools' layout) and MADR's "## Decision Outcome".
void write_records_read_short_before(const Repository& repo) {
  repo.write("README.md", "# App\n\nx.\n");
  repo.write(
      "docs/adr/0001-kotlin.md",
      "# 1. Use Kotlin\n\n## Status\n\nAccepted\n\n## Context\n\nWe need a language.\n\n## Decision\n\n"
      "Write new code in Kotlin.\n");
  repo.write(
      "docs/adr/0002-h2.md",
      "---\nstatus: accepted\n---\n# Use H2\n\n## Context and Problem Statement\n\nWe need a database.\n\n"
      "## Decision Outcome\n\nChosen option: \"H2\", because it is simple.\n");
}

// Takes the store of a project initialised from those records back to what the previous release's
// `kiv init --accept` left in it: that release's reading version (3) in the configuration of each decision
// source, and the rows its reading gave (no status for the first record, no statement for the second).
// That release's own store of this project held exactly these rows; beside them it differed from this
// release's only in the warnings and change lists its projection events recorded.
void as_the_previous_release_read_them(const Repository& repo) {
  auto store =
      kiv::store::sqlite::Connection::open((repo.root() / ".kiv/state.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(store) << store.error().text;
  ASSERT_TRUE(store->exec(
      "UPDATE sources SET config_json=json_set(config_json,'$.adapter_version',3) "
      "WHERE adapter='markdown-directory-v1';"
      "UPDATE decisions SET status='unknown',payload_json=json_set(payload_json,'$.status','unknown',"
      "'$.raw_status','') WHERE external_key LIKE '%/docs/adr/0001-kotlin.md';"
      "UPDATE decisions SET decision='',payload_json=json_set(payload_json,'$.decision','') "
      "WHERE external_key LIKE '%/docs/adr/0002-h2.md'"));
}

// The decisions as the store shows them, "title status statement", by title.
std::vector<std::string> decisions_shown(const Repository& repo) {
  std::vector<std::string> out;
  const Json listed = parsed(repo.kiv({"--json", "object", "list", "decision"}));
  for (const Json& item : listed.value("items", Json::array()))
    out.push_back(item.value("title", "") + " " + item.value("status", "") + " " +
                  item.value("decision", ""));
  std::ranges::sort(out);
  return out;
}

// A project the previous release indexed, upgraded: its first read gives the current reading of its
// decision records without a flag. A plain reindex reads the decision sources again, a status and a
// decision listing (each the first command after the upgrade) show the current reading at once, and
// the doctor, which refreshes nothing, names the reindex for each decision source instead of finding
// nothing.
TEST(KivOnboarding, AProjectThePreviousReleaseIndexedReadsItsDecisionsAnewOnItsFirstRead) {
  const std::vector<std::string> current = {
      "1. Use Kotlin accepted Write new code in Kotlin.",
      "Use H2 accepted Chosen option: \"H2\", because it is simple.",
  };
  struct Road {
    std::string name;
    std::vector<std::string> first;
    std::function<void(const ProcessRun&)> check;
    int exit = 0;  // the doctor fails while it has findings
  };
  const std::vector<Road> roads = {
      {"source reindex",
       {"source", "reindex"},
       [](const ProcessRun& run) {
         EXPECT_NE(run.out.find("Indexed: 2; unchanged: 3;"), std::string::npos) << run.out;
       }},
      {"status",
       {"--json", "status", "--view", "full"},
       [](const ProcessRun& run) {
         std::vector<std::string> details;
         const Json full = parsed(run);
         for (const Json& gap : full.value("context_gaps", Json::array()))
           details.push_back(gap.value("detail", ""));
         ASSERT_EQ(details.size(), 2u) << run.out;
         for (const std::string& detail : details)
           EXPECT_TRUE(detail.starts_with("decision applicability is not declared")) << detail;
       }},
      {"object list",
       {"--json", "object", "list", "decision"},
       [](const ProcessRun& run) {
         std::vector<std::string> statuses;
         const Json listed = parsed(run);
         for (const Json& item : listed.value("items", Json::array()))
           statuses.push_back(item.value("status", ""));
         EXPECT_EQ(statuses, std::vector<std::string>(2, "accepted")) << run.out;
       }},
      {"doctor",
       {"--json", "doctor"},
       [](const ProcessRun& run) {
         std::vector<std::string> findings;
         const Json report = parsed(run);
         for (const Json& finding : report.value("findings", Json::array()))
           findings.push_back(finding.value("code", "") + ": " + finding.value("message", ""));
         EXPECT_EQ(findings, std::vector<std::string>(2,
                                                      "source_configuration_changed: Current manifest "
                                                      "configuration differs from the indexed source; "
                                                      "reindex required."))
             << run.out;
       },
       1},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Repository repo;
    write_records_read_short_before(repo);
    ASSERT_EQ(repo.kiv({"init", "--accept"}).exit, 0);
    as_the_previous_release_read_them(repo);
    const ProcessRun first = repo.kiv(road.first);
    ASSERT_EQ(first.exit, road.exit) << first.err;
    road.check(first);
    EXPECT_EQ(decisions_shown(repo), current);
    // Read once, the records stay read: the next reindex finds nothing to do.
    EXPECT_NE(repo.kiv({"source", "reindex"}).out.find("Indexed: 0; unchanged: 5;"), std::string::npos);
  }
}

// Where a review draft of `file` places its first finding of the text, as "line:column".
std::string review_draft_place(const Repository& repo, const std::string& file) {
  std::string name = file;
  std::ranges::replace(name, '/', '_');
  const fs::path draft = repo.outside("review-" + name + ".json");
  const ProcessRun drafted =
      repo.kiv({"intake", "review", "--source", file, "--write-draft", draft.string()});
  EXPECT_EQ(drafted.exit, 0) << drafted.err;
  const Json review = Json::parse(kiv_e2e::slurp(draft));
  for (const Json& f : review["assessment"]["findings"])
    if (f["structured_path"].is_null()) return f["line"].dump() + ":" + f["column"].dump();
  return "<none>";
}

// A line the secret screen flags (an indented code line, as a decision record quotes one), in each kind
// of file an intake meets: what the preview says of the file (whether it holds the intake up, and where),
// its accept line and its next action agree with what the accept does and with the review draft, and
// the accept that is refused names the file at the same line and column.
TEST(KivOnboarding, WhatThePreviewSaysOfAFlaggedLineIsWhatItsAcceptDoes) {
  const std::string flagged = "\n    token := sdk.NewCoin(denom, amount)\n";
  struct Case {
    std::string file;
    std::string text;  // the file's text before the flagged line; empty: the fixture's own
    bool holds_up;
  };
  const Case cases[] = {
      {"README.md", "", true},  // a supporting root document
      {"PLAN.md", "# Plan\n\nBuild it.\n", true},
      {"GOALS.md", "# Goal {#g-1 status=active}\n\nShip it.\n", true},
      {"RULES.md", "# Rules\n\n## Be kind {#r-1 severity=hard}\n\nAlways.\n", true},
      {"tasks.md", "# Tasks\n\n- [ ] one\n", true},       // a Markdown ledger found by its name
      {"docs/adr/0001-mint.md", "", true},                // a decisions folder of the table
      {"docs/engineering/adr/0001-kotlin.md", "", true},  // a surveyed decisions folder
      {"docs/adr/README.md", "", false},                  // the decisions folder's README: no record
      {"docs/architecture/module-structure.md", "", false},
      {"notes/scratch.md", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Repository repo;
    repo.write("README.md", "# Svc\n\nA service.\n");
    repo.write("docs/adr/README.md", "# Decisions\n\nThe records.\n");
    repo.write("docs/adr/0001-mint.md",
               "---\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Mint\n\nWe mint.\n");
    repo.write("docs/engineering/adr/0001-kotlin.md", "# Kotlin\n\n- Status: accepted\n\nKotlin.\n");
    repo.write("docs/architecture/module-structure.md", "# Modules\n\nHow they are laid out.\n");
    repo.write("notes/scratch.md", "# Scratch\n");
    const std::string before = c.text.empty() ? kiv_e2e::slurp(repo.root() / c.file) : c.text;
    repo.write(c.file, before + flagged);

    const ProcessRun preview = repo.kiv({"init"});
    ASSERT_EQ(preview.exit, 0) << preview.err;
    const Json shown = parsed(preview);
    Json finding;
    for (const Json& f : shown["content_findings"])
      if (f.value("path", "") == c.file) finding = f;
    ASSERT_FALSE(finding.is_null()) << shown["content_findings"].dump(2);
    EXPECT_EQ(finding.value("source", !c.holds_up), c.holds_up);
    // The line under the blank one after the text; the column of the evidence, past its indent.
    const std::string place = std::to_string(std::ranges::count(before, '\n') + 2) + ":5";
    EXPECT_EQ(finding["line"].dump() + ":" + finding["column"].dump(), place);
    EXPECT_EQ(review_draft_place(repo, c.file), place);
    EXPECT_EQ(shown["accept_command"].is_null(), c.holds_up) << shown["accept_command"];
    EXPECT_EQ(shown.value("next_action", "").starts_with("Review the draft"), !c.holds_up)
        << shown.value("next_action", "");
    EXPECT_EQ(shown["preview"].value("can_apply", c.holds_up), !c.holds_up);

    const ProcessRun accepted =
        c.holds_up ? repo.kiv({"init", "--accept"}) : kiv_e2e::run_printed(shown.value("accept_command", ""));
    EXPECT_EQ(accepted.exit, c.holds_up ? 1 : 0) << accepted.err;
    if (c.holds_up) {
      EXPECT_NE(accepted.err.find(c.file + ":" + place + "\n"), std::string::npos) << accepted.err;
    }
  }
}

// The same in a folder moved with its store, for a file of each kind of source an intake proposes and
// files no source reads. Before the rebind every preview names it and offers it as the line to run (the
// accept asks for it); after it, what the preview says of a flagged line (which source it holds up, and
// where) is what the accept does.
TEST(KivOnboarding, InAMovedFolderThePreviewGivesTheRebindTheAcceptAsksFor) {
  struct Case {
    std::string file;
    std::string text;
    std::string source;  // the source the preview names as refused ("<domain> <path>"); empty: none reads it
  };
  const Case cases[] = {
      {"README.md", "# Svc\n\nA service.\n", "plan README.md"},
      {"PLAN.md", "# Plan\n\nBuild it.\n", "plan PLAN.md"},
      {"GOALS.md", "# Goal {#g-1 status=active}\n\nShip it.\n", "goal GOALS.md"},
      {"RULES.md", "# Rules\n\n## Be kind {#r-1 severity=hard}\n\nAlways.\n", "rules RULES.md"},
      {"tasks.md", "# Tasks\n\n- [ ] one\n", "ledger tasks.md"},
      {"docs/adr/0001-mint.md", "---\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Mint\n\nWe mint.\n",
       "decisions docs/adr"},
      {"docs/engineering/adr/0001-kotlin.md", "# Kotlin\n\n- Status: accepted\n\nKotlin.\n",
       "decisions docs/engineering/adr"},
      {"docs/adr/README.md", "# Decisions\n\nThe records.\n", ""},
      {"notes/scratch.md", "# Scratch\n", ""},
  };
  const std::string flagged = "\n    token := sdk.NewCoin(denom, amount)\n";
  Repository repo;
  for (const Case& c : cases) repo.write(c.file, c.text);
  ASSERT_EQ(repo.kiv({"init", "--accept"}).exit, 0);
  repo.move_to("moved");

  std::string rebind;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " before the rebind");
    repo.write(c.file, c.text + flagged);
    const Json json = parsed(repo.kiv({"--json", "init"}));
    if (rebind.empty()) rebind = json.value("accept_command", "");
    EXPECT_EQ(json.value("accept_command", ""), rebind);
    repo.write(c.file, c.text);
  }
  EXPECT_TRUE(
      rebind.starts_with("kiv --project " + repo.root().string() + " doctor repair rebind-root --id "))
      << rebind;
  const Case& record = *std::ranges::find(cases, std::string("docs/adr/0001-mint.md"), &Case::file);
  repo.write(record.file, record.text + flagged);
  const ProcessRun text = repo.kiv({"init"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\nNot yet: init --accept is refused while this folder's store records the "
                          "project for another root: project key repo is recorded for root "),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("to rebind this store to this root.\n")) << text.out;
  const Json drafted = parsed(repo.kiv({"init", "--write-draft", repo.outside("d.json").string()}));
  EXPECT_EQ(drafted.value("accept_command", ""), rebind);
  EXPECT_TRUE(drafted.value("next_action", "")
                  .starts_with("This folder's store records the project for another root"));
  const ProcessRun refused = repo.kiv({"init", "--accept"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("doctor repair rebind-root"), std::string::npos) << refused.err;
  repo.write(record.file, record.text);
  ASSERT_EQ(kiv_e2e::run_printed(rebind).exit, 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " after the rebind");
    repo.write(c.file, c.text + flagged);
    const std::string place = std::to_string(std::ranges::count(c.text, '\n') + 2) + ":5";
    EXPECT_EQ(review_draft_place(repo, c.file), place);
    const ProcessRun after = repo.kiv({"init"});
    ASSERT_EQ(after.exit, 0) << after.err;
    const Json json = parsed(repo.kiv({"--json", "init"}));
    if (c.source.empty()) {
      EXPECT_TRUE(after.out.ends_with("\nUse init --accept with this mapping to initialize.\n")) << after.out;
      EXPECT_EQ(kiv_e2e::run_printed(json.value("accept_command", "")).exit, 0);
    } else {
      EXPECT_NE(after.out.find("\nNot yet: init --accept is refused: source preflight rejected this mapping"),
                std::string::npos)
          << after.out;
      EXPECT_NE(after.out.find("\n- " + c.source + ": "), std::string::npos) << after.out;
      EXPECT_TRUE(json["accept_command"].is_null());
      std::vector<std::string> places;
      for (const Json& issue : json["preview"].value("source_issues", Json::array())) {
        const Json& at = issue["error"]["details"]["location"];
        places.push_back(at.value("locator", "") + ":" + at["line"].dump() + ":" + at["column"].dump());
      }
      const std::string located = "file://" + (repo.root() / c.file).string() + ":" + place;
      EXPECT_EQ(places, std::vector<std::string>{located});
      const ProcessRun accepted = repo.kiv({"init", "--accept"});
      EXPECT_EQ(accepted.exit, 1);
      EXPECT_NE(accepted.err.find(located + "\n"), std::string::npos) << accepted.err;
    }
    repo.write(c.file, c.text);
  }
}

// A review draft written into .kiv/intake before the project has one, as the draft note says drafts may be:
// the folder is made owner-only, and the accept that follows takes the intake files in beside the draft.
TEST(KivOnboarding, AReviewDraftInTheIntakeFolderBeforeTheFirstInit) {
  Repository repo;
  repo.write("README.md", "# Svc\n\nA service.\n");
  repo.write("docs/adr/0001-mint.md",
             "---\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Mint\n\n## Decision\n\nWe mint:\n\n"
             "    token := sdk.NewCoin(denom, amount)\n");
  const ProcessRun drafted = kiv_e2e::run_program(
      KIV_BINARY, KIV_BINARY,
      {"intake", "review", "--source", "docs/adr/0001-mint.md", "--write-draft", ".kiv/intake/r.json"},
      kiv_e2e::Stdout::File, repo.root());
  ASSERT_EQ(drafted.exit, 0) << drafted.err;
  EXPECT_EQ(fs::status(repo.root() / ".kiv/intake").permissions() & fs::perms::all, fs::perms::owner_all);
  Json review = Json::parse(kiv_e2e::slurp(repo.root() / ".kiv/intake/r.json"));
  review["reviewer"] = "ana";
  review["reviewed_at"] = 1767225600000;
  for (const Json& finding : review["assessment"]["findings"])
    review["decisions"].push_back({{"finding_id", finding["id"]}, {"reason", "a public SDK call"}});
  write_file(repo.root() / ".kiv/intake/r.json", review.dump());
  const ProcessRun archived =
      repo.kiv({"intake", "review", "--from-review", (repo.root() / ".kiv/intake/r.json").string()});
  ASSERT_EQ(archived.exit, 0) << archived.err;

  const Json shown = parsed(repo.kiv({"init"}));
  ASSERT_TRUE(shown["accept_command"].is_string()) << shown.value("next_action", "");
  const ProcessRun accepted = kiv_e2e::run_printed(shown.value("accept_command", ""));
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  for (const char* name : {"r.json", "GOALS.md", "work-ledger.yaml", "inventory.json", "project.toml"})
    EXPECT_TRUE(fs::exists(repo.root() / ".kiv/intake" / name)) << name;
  EXPECT_EQ(kiv_e2e::slurp(repo.root() / ".kiv/project.toml"),
            kiv_e2e::slurp(repo.root() / ".kiv/intake/project.toml"));
}

// The line of a text output that starts with `prefix`, or "<none>".
std::string line_of(const std::string& text, const std::string& prefix) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(prefix)) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "<none>";
}

// The sample project's shape: a plan of three sections and a README. Right
// after the intake its one ready item is held back by the organization gaps;
// the status views and the claim queue say so in the same words.
TEST(KivOnboarding, StatusFullViewAndReadyCountTheSameHeldWork) {
  Repository repo;
  repo.write("PLAN.md", "# Parse the input files\n\nRead them.\n\n# Report the totals\n\nPrint them.\n");
  repo.write("README.md", "# Sample\n\nA small tool.\n");
  ASSERT_EQ(repo.kiv({"init", "--accept"}).exit, 0);

  const std::string held =
      "Held: 1 ready by dependencies; not claimable until the organization gaps are closed (kiv ready lists "
      "them, kiv status counts them as blocked)";
  const ProcessRun action = repo.kiv({"status"});
  const ProcessRun full = repo.kiv({"status", "--view", "full"});
  const ProcessRun summary = repo.kiv({"status", "--view", "summary"});
  const ProcessRun ready = repo.kiv({"ready"});
  for (const ProcessRun* run : {&action, &full, &summary, &ready}) {
    ASSERT_EQ(run->exit, 0) << run->err;
    EXPECT_EQ(line_of(run->out, "Held: "), held) << run->out;
  }
  EXPECT_EQ(line_of(action.out, "Continue: "), "Continue: 0 | Claimable: 0 | Waiting: 0 | Blocked: 3");
  EXPECT_EQ(line_of(full.out, "Work: "), "Work: 3 total; 1 ready; 2 not selectable");
  EXPECT_EQ(line_of(ready.out, "Ready: ").substr(0, 26), "Ready: 1; not selectable: ");
  for (const std::vector<std::string>& view : {std::vector<std::string>{"--json", "status"},
                                               {"--json", "status", "--view", "full"},
                                               {"--json", "status", "--view", "summary"},
                                               {"--json", "ready"}})
    EXPECT_EQ(parsed(repo.kiv(view)).value("held_ready_count", -1), 1) << view.back();
}

// A checklist item without a next action is named by its title in the
// status lines, not by an empty text after the dash.
TEST(KivOnboarding, AnItemWithoutANextActionIsShownByItsTitle) {
  Repository repo;
  repo.write("TODO.md", "# TODO\n\n- [ ] Write the deployment guide\n");
  ASSERT_EQ(repo.kiv({"init", "--accept"}).exit, 0);
  const ProcessRun status = repo.kiv({"status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const std::string line = line_of(status.out, "  blocked: ");
  EXPECT_TRUE(line.ends_with(" — Write the deployment guide (no next action in the source)")) << status.out;
}

// Accepted decisions in front matter, one of which declares its applicability: the preview counts the
// other under its folder (as a member in JSON, a comment line under the folder's table in the manifest text),
// and once the project is under care the status names it with what its header needs, as the context does.
TEST(KivOnboarding, AnAcceptedDecisionWithoutApplicabilityIsCountedAndNamed) {
  Repository repo;
  repo.write(
      "work.yaml",
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
      "  W-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start one}\n");
  repo.write("adr/0001-queue.md",
             "---\nid: ADR-1\nstatus: accepted\n---\n# Use a queue\n\nWe use a queue.\n");
  repo.write("adr/0002-rust.md",
             "---\nid: ADR-2\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Use Rust\n\nWe use Rust.\n");
  repo.write("adr/0003-go.md", "---\nid: ADR-3\nstatus: proposed\n---\n# Use Go\n\nMaybe Go.\n");
  const std::string manifest = (repo.root().parent_path() / "m.toml").string();
  write_file(
      manifest,
      "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = \"ledger\"\n"
      "role = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n[[sources]]\ndomain = "
      "\"decisions\"\nrole = \"supporting\"\npath = \"adr\"\nadapter = \"markdown-directory-v1\"\n");

  const Json shown = parsed(repo.kiv({"--json", "init", "--manifest", manifest}));
  const Json& sources = shown["authority_mapping"]["sources"];
  ASSERT_EQ(sources.size(), 2u) << shown.dump(2);
  EXPECT_FALSE(sources[0].contains("decisions_without_applicability"));
  EXPECT_EQ(sources[1].value("decisions_without_applicability", -1), 1);
  const ProcessRun text = repo.kiv({"init", "--manifest", manifest});
  ASSERT_EQ(text.exit, 0) << text.err;
  // The narrower repairs first, then the widest with what it costs of every context's budget.
  EXPECT_NE(text.out.find(
                "adapter = \"markdown-directory-v1\"\noptions = {}\n# 1 accepted decision here declares "
                "no applicability, or every work context stays incomplete: add to its front matter the keys "
                "of the work it governs (affected_keys: [\"KEY\"]) or the files it governs (paths: "
                "[\"src/**\"], which serves only work items whose own paths list files); affected_keys: "
                "[\"*\"] (every work item) puts its statement in every work context, about "),
            std::string::npos)
      << text.out;
  const std::string cost = kiv_e2e::between(text.out, "in every work context, about ",
                                            " tokens of the 5000 a "
                                            "context is compiled "
                                            "within by default\n");
  EXPECT_GT(std::stoul(cost.empty() ? "0" : cost), 10u) << text.out;

  ASSERT_EQ(repo.kiv({"init", "--manifest", manifest, "--accept"}).exit, 0);
  const ProcessRun status = repo.kiv({"status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(
      line_of(status.out, "  decision_unresolved [ADR-1]: "),
      "  decision_unresolved [ADR-1]: decision applicability is not declared; add to the decision's front "
      "matter the keys of the work it governs (affected_keys: [\"KEY\"]) or the files it governs (paths: "
      "[\"src/**\"]); affected_keys: [\"*\"] (every work item) puts its whole statement in every work "
      "context")
      << status.out;
  EXPECT_EQ(status.out.find("[ADR-2]"), std::string::npos) << status.out;
  const Json full = parsed(repo.kiv({"--json", "status"}));
  ASSERT_EQ(full["context_gaps"].size(), 1u) << full.dump(2);
  EXPECT_EQ(full["context_gaps"][0].value("target", ""), "ADR-1");
}

// A repository shaped like a real service: a README that shows where a
// credential goes, a docker-compose file with an environment block and a
// database URL, thirty ADRs in the "## Status" layout and a TODO checklist.
void write_service_repository(const Repository& repo) {
  repo.write("README.md",
             "# Orders service\n\nA small TypeScript service that accepts orders.\n\n## Getting started\n\n"
             "    git clone https://<user>:<token>@github.com/example/orders\n    docker compose up\n\n"
             "TODO: document the deployment.\n");
  repo.write(
      "docker-compose.yml",
      "services:\n  api:\n    build: .\n    environment:\n      - NODE_ENV=development\n"
      "      - DATABASE_URL=postgres://postgres:postgres@db:5432/orders\n  db:\n    image: postgres:16\n");
  for (int i = 1; i <= 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "docs/adr/%04d-use-option-%d.md", i, i);
    repo.write(name, "# " + std::to_string(i) + ". Use option " + std::to_string(i) +
                         "\n\n## Status\n\nAccepted\n\n## Context\n\nWe need to decide thing " +
                         std::to_string(i) + ".\n\n## Decision\n\nWe use option " + std::to_string(i) +
                         ".\n\n## Consequences\n\nThings follow.\n");
  }
  repo.write("TODO.md",
             "# TODO\n\n- [ ] Add request validation\n- [ ] Write the deployment guide\n- [x] Set up the "
             "repository\n");
  repo.write("src/index.ts", "export const port = 8080;\n");
}

// The gap of that code among the full view's organization gaps, or null.
Json gap_of(const Json& full, const std::string& code) {
  for (const Json& gap : full["organization"].value("gaps", Json::array()))
    if (gap.value("code", "") == code) return gap;
  return nullptr;
}

// From `init` to a first claimed item, doing only what the outputs say: the
// preview names what it leaves out, the status names the gaps and how to
// close them (the ADRs' own among them), and the views agree on what can be
// claimed.
TEST(KivOnboarding, AServiceRepositoryReachesAFirstClaimableItem) {
  Repository repo;
  write_service_repository(repo);
  ASSERT_EQ(kiv_e2e::run_program("/usr/bin/git", {"-C", repo.root().string(), "add", "-A"}).exit, 0);
  ASSERT_EQ(kiv_e2e::run_program("/usr/bin/git", {"-C", repo.root().string(), "-c", "user.name=t", "-c",
                                                  "user.email=t@example.com", "commit", "-qm", "init"})
                .exit,
            0);

  // The preview: the compose file is left out of what kiv reads, the rest becomes sources.
  const ProcessRun preview = repo.kiv({"init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const Json shown = parsed(preview);
  EXPECT_EQ(findings_of(shown), std::vector<std::string>{"docker-compose.yml 6 credential left out"});
  std::vector<std::string> sources;
  for (const Json& s : shown["authority_mapping"]["sources"])
    sources.push_back(s.value("domain", "") + " " + s.value("path", ""));
  EXPECT_EQ(sources, (std::vector<std::string>{"decisions docs/adr", "ledger TODO.md",
                                               "goal .kiv/intake/GOALS.md", "plan README.md"}));
  ASSERT_TRUE(shown["preview"].value("can_apply", false)) << preview.out;
  ASSERT_EQ(repo.kiv({"init", "--accept"}).exit, 0);

  // Nothing is claimable yet, and the status says why.
  const ProcessRun first = repo.kiv({"status"});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(line_of(first.out, "Continue: "), "Continue: 0 | Claimable: 0 | Waiting: 0 | Blocked: 2")
      << first.out;
  EXPECT_TRUE(line_of(first.out, "Held: ").starts_with("Held: 2 ready by dependencies")) << first.out;
  const Json full = parsed(repo.kiv({"--json", "status", "--view", "full"}));
  const Json goal_gap = gap_of(full, "goal_unconfirmed");
  const Json link_gap = gap_of(full, "work_goal_missing");
  const Json structure_gap = gap_of(full, "work_structure_incomplete");
  ASSERT_FALSE(goal_gap.is_null() || link_gap.is_null() || structure_gap.is_null()) << full.dump(2);
  EXPECT_NE(link_gap.value("detail", "").find("a goal column in the Markdown table"), std::string::npos);
  EXPECT_NE(structure_gap.value("detail", "").find("acceptance"), std::string::npos);
  const std::string goal = full["organization"]["goals"][0].value("key", "");
  EXPECT_EQ(goal, goal_gap.value("target", "?"));

  // The goal, declared active in its own document; the checklist as a table with the columns the gaps name.
  const fs::path goals = repo.root() / ".kiv/intake/GOALS.md";
  std::string goal_text = kiv_e2e::slurp(goals);
  const size_t draft = goal_text.find("status=draft");
  ASSERT_NE(draft, std::string::npos) << goal_text;
  goal_text.replace(draft, 12, "status=active");
  write_file(goals, goal_text);
  repo.write(
      "TODO.md",
      "# TODO\n\n| id | title | status | goal | acceptance | next_action |\n|---|---|---|---|---|---|\n"
      "| ORD-1 | Add request validation | ready | " +
          goal +
          " | Invalid orders are rejected with 400 | Add a schema check to the order route |\n"
          "| ORD-2 | Write the deployment guide | planned | " +
          goal + " | The guide covers docker compose | Draft docs/deploy.md |\n");

  const ProcessRun organized = repo.kiv({"status"});
  ASSERT_EQ(organized.exit, 0) << organized.err;
  EXPECT_EQ(line_of(organized.out, "Continue: "), "Continue: 0 | Claimable: 2 | Waiting: 0 | Blocked: 0")
      << organized.out;
  EXPECT_EQ(line_of(organized.out, "Held: "), "<none>");
  const ProcessRun ready = repo.kiv({"ready"});
  EXPECT_EQ(line_of(ready.out, "Ready: ").substr(0, 26), "Ready: 2; not selectable: ");
  EXPECT_EQ(line_of(ready.out, "Held: "), "<none>");
  EXPECT_EQ(line_of(repo.kiv({"status", "--view", "full"}).out, "Work: "),
            "Work: 2 total; 2 ready; 0 not selectable");

  // The ADRs are read as accepted, and declare no work they govern: each one's gap names the front matter
  // that says so, written as printed.
  const Json gaps = parsed(repo.kiv({"--json", "status", "--view", "full"}))["context_gaps"];
  ASSERT_EQ(gaps.size(), 30u) << gaps.dump(2);
  const std::string root_url = "file://" + repo.root().string() + "/";
  for (const Json& gap : gaps) {
    const std::string target = gap.value("target", "");
    ASSERT_EQ(gap.value("code", ""), "decision_unresolved") << gap.dump();
    ASSERT_NE(
        gap.value("detail", "").find("; affected_keys: [\"*\"] (every work item) puts its whole statement"),
        std::string::npos)
        << gap.dump();
    ASSERT_TRUE(target.starts_with(root_url)) << target;
    const std::string adr = target.substr(root_url.size());
    repo.write(adr, "---\naffected_keys: [\"*\"]\n---\n" + kiv_e2e::slurp(repo.root() / adr));
  }

  // Thirty decisions that govern every item fill more than the default budget: each refusal names the
  // budget that fits, and at that budget the context reads complete once and cites what the item draws on.
  const auto at_printed_budget = [&](std::vector<std::string> args) {
    const ProcessRun over = repo.kiv(args);
    EXPECT_EQ(over.exit, 1) << over.out;
    const std::string budget = kiv_e2e::between(over.err, "ask again with that budget (--budget ", ")");
    EXPECT_FALSE(budget.empty()) << over.err;
    args.insert(args.end(), {"--budget", budget});
    return repo.kiv(args);
  };
  const ProcessRun context = at_printed_budget({"context", "compile", "--work", "ORD-1"});
  ASSERT_EQ(context.exit, 0) << context.err;
  EXPECT_NE(context.out.find("CONTEXT COMPLETE"), std::string::npos);
  EXPECT_EQ(context.out.find("CONTEXT INCOMPLETE"), std::string::npos) << context.out;
  EXPECT_EQ(context.out.find("Some("), std::string::npos);
  EXPECT_NE(context.out.find("We use option 30."), std::string::npos) << context.out;
  EXPECT_NE(line_of(context.out, "Other sources: ").find("not cited by this work"), std::string::npos);
  const ProcessRun prepared = at_printed_budget({"--json", "work", "prepare", "ORD-1"});
  ASSERT_EQ(prepared.exit, 0) << prepared.err;

  // The first claimable item is claimed.
  const uint64_t revision = parsed(repo.kiv({"--json", "status"})).value("project_revision", uint64_t{0});
  const ProcessRun started =
      repo.kiv({"--json", "session", "start", "--work", "ORD-1", "--agent", "agent", "--provider", "p",
                "--model", "m", "--claim", "--expected-revision", std::to_string(revision)});
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_EQ(parsed(started)["claim"].value("status", ""), "active");
  EXPECT_EQ(line_of(repo.kiv({"status"}).out, "Continue: "),
            "Continue: 1 | Claimable: 1 | Waiting: 0 | Blocked: 0");
}

}  // namespace

}  // namespace onboarding_e2e
