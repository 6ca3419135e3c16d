// The source maintenance and onboarding review commands through the built
// `kiv`: content review scans, drafts and archives, the exact replacement of
// the source mapping with its receipt, source relocation with its receipt,
// pending marker and recovery, and the show, history, list, scan, reindex
// and inventory reads.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kiv_runs.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"

namespace sources_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;

using kiv_e2e::check_cases;
using kiv_e2e::Expect;
using kiv_e2e::init_intake_project;
using kiv_e2e::kiv;
using kiv_e2e::kNothing;
using kiv_e2e::lines_of;
using kiv_e2e::LoopProject;
using kiv_e2e::member_line;
using kiv_e2e::project_revision;
using kiv_e2e::TempDir;
using kiv_e2e::write_file;

ProcessRun run_in(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& cwd = {}) {
  return kiv_e2e::run_program(program, args, cwd);
}

Json parsed(const ProcessRun& run) {
  return Json::parse(run.out, nullptr, false);
}

const std::string kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

std::string manifest_text(const std::string& name, const std::string& more = "") {
  return "[project]\nname = \"" + name +
         "\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
         "\"yaml-ledger-v1\"\n" +
         more;
}

const std::string kPlanSource =
    "\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = \"PLAN.md\"\nadapter = "
    "\"markdown-heading-v1\"\n";

// A folder with a ledger and a plan; `init` brings it under care with an explicit manifest.
class Project {
 public:
  explicit Project(const std::string& manifest = manifest_text("demo")) : root_(dir_.path() / "p") {
    write_file(root_ / "work.yaml", kLedger);
    write_file(root_ / "PLAN.md", "# Build\n\nMake it.\n");
    write_file(dir_.path() / "m.toml", manifest);
  }
  ProcessRun run(std::vector<std::string> args, const fs::path& cwd = {}) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return run_in(KIV_BINARY, args, cwd);
  }
  ProcessRun init() const {
    return run({"init", "--manifest", (dir_.path() / "m.toml").string(), "--accept"});
  }
  const fs::path& root() const { return root_; }
  const fs::path& outside() const { return dir_.path(); }
  // The folder moved (with its store) to another name beside it.
  void move_to(const std::string& name) {
    const fs::path to = dir_.path() / name;
    fs::rename(root_, to);
    root_ = to;
  }

 private:
  TempDir dir_{"kiv-sources-"};
  fs::path root_;
};

// A scan's status "clear", "review_required" or "blocked" is a successful
// run; a draft is written relative to where kiv was started and never over a
// file; a filled review, archived, lets init take the file that stopped it.
TEST(KivIntake, ReviewScansDraftsAndArchivesThenInitAcceptsTheReviewedFile) {
  Project project(manifest_text("demo", kPlanSource));
  const fs::path root = project.root();
  write_file(root / "notes.md", "# Notes\n\nNothing to hide.\n");
  const ProcessRun clear = project.run({"intake", "review", "--source", "notes.md"});
  ASSERT_EQ(clear.exit, 0) << clear.err;
  EXPECT_EQ(parsed(clear).value("status", ""), "clear") << clear.out;
  EXPECT_TRUE(clear.out.ends_with("}\n"));

  write_file(root / "PLAN.md", "# Build\n\npassword = hunter2x\n");
  write_file(root / "creds.md", "# Db\n\ndb: postgres://user:pa55word@db.example/app\n");
  const ProcessRun blocked = project.run({"intake", "review", "--source", "creds.md"});
  ASSERT_EQ(blocked.exit, 0) << blocked.err;
  EXPECT_EQ(parsed(blocked).value("status", ""), "blocked");

  ASSERT_EQ(project.init().exit, 1);
  const fs::path cwd = project.outside() / "reviews";
  fs::create_directories(cwd);
  const ProcessRun drafted =
      project.run({"intake", "review", "--source", "PLAN.md", "--write-draft", "draft.json"}, cwd);
  ASSERT_EQ(drafted.exit, 0) << drafted.err;
  const Json result = parsed(drafted);
  EXPECT_EQ(result.value("status", ""), "review_required") << drafted.out;
  EXPECT_EQ(result.value("next_action", "").substr(0, 33), "Read the exact source locally. Re");
  const std::string draft_text = slurp(cwd / "draft.json");
  EXPECT_TRUE(draft_text.starts_with("{\n  \"project_root\": ")) << draft_text;
  EXPECT_TRUE(draft_text.ends_with("}")) << draft_text;

  // An existing draft is never replaced, and nothing is printed.
  const ProcessRun again =
      project.run({"intake", "review", "--source", "PLAN.md", "--write-draft", "draft.json"}, cwd);
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Io: ")) << again.err;
  EXPECT_EQ(slurp(cwd / "draft.json"), draft_text);

  write_file(cwd / "other.json", "{\"status\": \"clear\"}");
  const ProcessRun not_review = project.run({"intake", "review", "--from-review", "other.json"}, cwd);
  EXPECT_EQ(not_review.exit, 1);
  EXPECT_EQ(not_review.out, "");
  EXPECT_NE(not_review.err.find("invalid content review JSON"), std::string::npos) << not_review.err;

  Json review = Json::parse(draft_text);
  review["reviewer"] = "maintainer";
  review["reviewed_at"] = 1700000000000;
  for (const Json& finding : review["assessment"]["findings"])
    review["decisions"].push_back({{"finding_id", finding["id"]}, {"reason", "documented test fixture"}});
  write_file(cwd / "filled.json", review.dump(2));
  const ProcessRun archived = project.run({"intake", "review", "--from-review", "filled.json"}, cwd);
  ASSERT_EQ(archived.exit, 0) << archived.err;
  const Json receipt = parsed(archived);
  EXPECT_EQ(receipt.value("status", ""), "review_archived");
  EXPECT_EQ(receipt.value("source_sha256", ""), review["assessment"]["source_sha256"]);
  EXPECT_TRUE(fs::is_regular_file(receipt.value("receipt", ""))) << archived.out;

  const ProcessRun accepted = project.init();
  EXPECT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
}

TEST(KivIntake, InspectIsTheFullStatusView) {
  Project project;
  ASSERT_EQ(project.init().exit, 0);
  const ProcessRun inspect = project.run({"--json", "intake", "inspect"});
  const ProcessRun status = project.run({"--json", "status", "--view", "full"});
  ASSERT_EQ(inspect.exit, 0) << inspect.err;
  Json a = parsed(inspect);
  Json b = parsed(status);
  // Only the moment each was generated may differ.
  for (Json* j : {&a, &b}) {
    if (j->contains("generated_at")) j->erase("generated_at");
  }
  EXPECT_EQ(a, b) << inspect.out << "\n----\n" << status.out;
}

// The fingerprint of the plan a `source configure` preview prints.
std::string preview_fingerprint(const ProcessRun& run) {
  const Json value = parsed(run);
  if (!value.is_object() || !value.contains("preview")) return "<none>";
  return value["preview"].value("fingerprint", "<none>");
}

TEST(KivSource, ConfigurePreviewsAcceptsOnceAndReportsItsReceipt) {
  Project project;
  const fs::path root = project.root();
  ASSERT_EQ(project.init().exit, 0);
  const std::string before = slurp(root / ".kiv/project.toml");
  write_file(project.outside() / "n.toml", manifest_text("demo", kPlanSource));
  const std::string manifest = (project.outside() / "n.toml").string();

  const ProcessRun preview = project.run({"source", "configure", "--manifest", manifest});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(parsed(preview).value("status", ""), "preview");
  EXPECT_EQ(parsed(preview)["preview"].value("operation", ""), "source.configure");
  const std::string fingerprint = preview_fingerprint(preview);
  ASSERT_TRUE(fingerprint.starts_with("sha256:")) << preview.out;
  EXPECT_EQ(preview_fingerprint(project.run({"source", "configure", "--manifest", manifest})), fingerprint);
  EXPECT_FALSE(fs::exists(root / ".kiv/mutations"));

  write_file(project.outside() / "renamed.toml", manifest_text("other", kPlanSource));
  const ProcessRun renamed =
      project.run({"source", "configure", "--manifest", (project.outside() / "renamed.toml").string()});
  EXPECT_EQ(renamed.exit, 1);
  EXPECT_NE(renamed.err.find("source configure preserves project name, external_key and authority mode"),
            std::string::npos)
      << renamed.err;
  const ProcessRun unreviewed = project.run({"source", "configure", "--manifest", manifest, "--accept"});
  EXPECT_EQ(unreviewed.exit, 1);
  EXPECT_NE(
      unreviewed.err.find("source configure --accept requires --expected-preview from the reviewed preview"),
      std::string::npos)
      << unreviewed.err;

  // The mapping in place already: nothing to write, no directory.
  write_file(project.outside() / "same.toml", before);
  const std::string same = (project.outside() / "same.toml").string();
  const std::string same_fingerprint =
      preview_fingerprint(project.run({"source", "configure", "--manifest", same}));
  const ProcessRun unchanged = project.run(
      {"source", "configure", "--manifest", same, "--accept", "--expected-preview", same_fingerprint});
  ASSERT_EQ(unchanged.exit, 0) << unchanged.err;
  EXPECT_EQ(parsed(unchanged).value("write_outcome", ""), "no_change");
  EXPECT_FALSE(fs::exists(root / ".kiv/mutations" / ("source-config-" + same_fingerprint.substr(7))));

  const std::vector<std::string> accept = {"source",   "configure",          "--manifest", manifest,
                                           "--accept", "--expected-preview", fingerprint};
  write_file(root / ".kiv/mutations/source-relocation.pending", "sha256:" + std::string(64, 'a'));
  const ProcessRun pending = project.run(accept);
  EXPECT_EQ(pending.exit, 1);
  EXPECT_NE(pending.err.find("source relocation pending; recover it before configuring sources"),
            std::string::npos)
      << pending.err;
  fs::remove(root / ".kiv/mutations/source-relocation.pending");
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), before);

  // Without a write permission bit for anyone, the project or its manifest is left alone.
  const fs::path directory = root / ".kiv/mutations" / ("source-config-" + fingerprint.substr(7));
  struct ReadOnly {
    fs::path path;
    fs::perms perms;
    std::string message;
  };
  for (const ReadOnly& read_only :
       {ReadOnly{root, fs::perms(0555), "project directory is read-only"},
        ReadOnly{root / ".kiv/project.toml", fs::perms(0444), "source configuration is read-only"}}) {
    const fs::perms kept = fs::status(read_only.path).permissions();
    fs::permissions(read_only.path, read_only.perms);
    const ProcessRun refused = project.run(accept);
    fs::permissions(read_only.path, kept);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("RuleViolation: rule violation: " + read_only.message), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(directory));
  }
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), before);

  const ProcessRun applied = project.run(accept);
  ASSERT_EQ(applied.exit, 0) << applied.err << applied.out;
  EXPECT_EQ(applied.out,
            "Source configuration applied; receipt " + (directory / "receipt.json").string() + "\n");
  EXPECT_EQ(slurp(directory / "before.toml"), before);
  EXPECT_EQ(slurp(directory / "after.toml"), slurp(root / ".kiv/project.toml"));
  const Json receipt = Json::parse(slurp(directory / "receipt.json"));
  EXPECT_EQ(receipt.value("write_outcome", ""), "applied");
  EXPECT_EQ(receipt.value("ok", false), true);
  EXPECT_EQ(receipt.value("recovery_directory", ""), ".kiv/mutations/source-config-" + fingerprint.substr(7));
  EXPECT_NE(project.run({"source", "list"}).out.find("plan primary fresh"), std::string::npos);
  // The same preview again: its directory is there, so nothing is done twice.
  const ProcessRun twice = project.run(accept);
  EXPECT_EQ(twice.exit, 1);

  // Found by its digits in either case, with or without the prefix; JSON unasked.
  std::string upper = fingerprint.substr(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& given : {fingerprint, upper}) {
    const ProcessRun status = project.run({"source", "configure-status", given});
    ASSERT_EQ(status.exit, 0) << status.err;
    EXPECT_EQ(parsed(status).value("observed_configuration", ""), "after") << status.out;
    EXPECT_EQ(parsed(status).value("read_only", false), true);
  }
  std::ofstream(root / ".kiv/project.toml", std::ios::app) << "# edited by hand\n";
  const ProcessRun edited = project.run({"source", "configure-status", fingerprint});
  EXPECT_EQ(parsed(edited).value("observed_configuration", ""), "conflict_or_missing");
  EXPECT_EQ(parsed(edited).value("current_fingerprint", ""),
            "sha256:" + std::string(parsed(edited)["current_fingerprint"]).substr(7));
  EXPECT_NE(parsed(edited)["current_fingerprint"], receipt["after_fingerprint"]);

  const ProcessRun missing = project.run({"source", "configure-status", std::string(64, 'A')});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.err.find("not found: configuration receipt"), std::string::npos) << missing.err;
  const ProcessRun malformed = project.run({"source", "configure-status", "SHA256:" + upper});
  EXPECT_NE(malformed.err.find("configuration receipt requires a SHA256 preview fingerprint"),
            std::string::npos)
      << malformed.err;
}

// A configuration applied before the folder moved: its receipt keeps the root it was applied at, and
// configure-status in the moved folder reads it as this project's, as the writers read their older
// receipts; a receipt whose root is no root is refused.
TEST(KivSource, ConfigureStatusReadsAReceiptAppliedBeforeTheFolderMoved) {
  Project project;
  ASSERT_EQ(project.init().exit, 0);
  const fs::path applied_at = project.root();
  write_file(project.outside() / "new.toml", manifest_text("demo", kPlanSource));
  const std::string manifest = (project.outside() / "new.toml").string();
  const std::string fingerprint =
      preview_fingerprint(project.run({"source", "configure", "--manifest", manifest}));
  ASSERT_EQ(
      project
          .run({"source", "configure", "--manifest", manifest, "--accept", "--expected-preview", fingerprint})
          .exit,
      0);
  project.move_to("moved");
  const ProcessRun status = project.run({"source", "configure-status", fingerprint});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(parsed(status).value("observed_configuration", ""), "after") << status.out;
  EXPECT_EQ(parsed(status)["receipt"]["preview"].value("project_root", ""), applied_at.string());

  const fs::path receipt =
      project.root() / ".kiv/mutations" / ("source-config-" + fingerprint.substr(7)) / "receipt.json";
  Json stored = Json::parse(slurp(receipt));
  stored["preview"]["project_root"] = "elsewhere";
  write_file(receipt, stored.dump(2));
  const ProcessRun refused = project.run({"source", "configure-status", fingerprint});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("configuration receipt belongs to another preview or project"),
            std::string::npos)
      << refused.err;
}

// The inventory needs no runtime directory; a baseline over 16 MiB is refused
// by its size; a scan with an unavailable source prints, then fails.
TEST(KivSource, InventoryWithoutRuntimeStateAndAScanWithAnUnavailableSource) {
  Project project;
  const fs::path root = project.root();
  write_file(root / "docs/a.md", "# A\n");
  const ProcessRun inventory = project.run({"source", "inventory", "--include", "docs"});
  ASSERT_EQ(inventory.exit, 0) << inventory.err;
  EXPECT_TRUE(inventory.out.starts_with("File inventory: 1 files; digest ")) << inventory.out;
  EXPECT_FALSE(fs::exists(root / ".kiv"));
  write_file(root / "big.json", std::string(16777217, ' '));
  const ProcessRun big = project.run({"source", "inventory", "--include", "docs", "--baseline", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_NE(big.err.find("context budget exceeded: required 16777217, budget 16777216"), std::string::npos)
      << big.err;

  ASSERT_EQ(project.init().exit, 0);
  fs::remove(root / "work.yaml");
  const ProcessRun scan = project.run({"source", "scan"});
  EXPECT_EQ(scan.exit, 1);
  EXPECT_NE(scan.out, "");
  EXPECT_NE(scan.err.find("source operation incomplete; inspect reported issues"), std::string::npos)
      << scan.err;
}

ProcessRun git(const fs::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", root.string()});
  return run_in("/usr/bin/git", args);
}

// A Git repository that init's intake brought under care, whose intake ledger
// was then copied, unchanged, to where it will be bound.
class RelocationProject {
 public:
  RelocationProject() : root_(dir_.path() / "r") {
    fs::create_directories(root_);
    available_ = git(root_, {"init", "-q"}).exit == 0;
    if (!available_) return;
    write_file(root_ / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n");
    write_file(root_ / "README.md", "# Relocation demo\n");
    const ProcessRun accepted = run({"init", "--accept"});
    EXPECT_EQ(accepted.exit, 0) << accepted.err;
    const Json sources = parsed(run({"--json", "source", "list"}))["sources"];
    for (const Json& source : sources) {
      if (source.value("domain", "") == "ledger") ledger_ = source;
    }
    write_file(root_ / "ledger/work.yaml", slurp(root_ / ".kiv/intake/work-ledger.yaml"));
  }
  bool available() const { return available_; }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return run_in(KIV_BINARY, args);
  }
  ProcessRun relocate(const std::string& to, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"source", "relocate", "--source", id(), "--to", to};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  std::string id() const { return ledger_.value("id", ""); }
  const Json& ledger() const { return ledger_; }
  const fs::path& root() const { return root_; }
  // Work item external key -> id.
  std::map<std::string, std::string> work_ids() const {
    std::map<std::string, std::string> ids;
    const Json page = parsed(run({"--json", "object", "list", "work", "--limit", "100"}));
    for (const Json& item : page["items"]) ids[item.value("external_key", "")] = item.value("id", "");
    return ids;
  }
  size_t relocated_events() const {
    const std::string history = run({"--json", "source", "history", id()}).out;
    size_t count = 0;
    for (size_t at = history.find("\"source.relocated\""); at != std::string::npos;
         at = history.find("\"source.relocated\"", at + 1))
      ++count;
    return count;
  }
  Json current_source() const {
    const Json listed = parsed(run({"--json", "source", "list"}));
    for (const Json& source : listed["sources"])
      if (source.value("id", "") == id()) return source;
    return Json();
  }

 private:
  TempDir dir_{"kiv-sources-"};
  fs::path root_;
  bool available_ = false;
  Json ledger_;
};

const std::string kMarkerPath = ".kiv/mutations/source-relocation.pending";

TEST(KivSource, RelocateKeepsTheSourceIdentityThroughPreviewAndAccept) {
  const RelocationProject project;
  if (!project.available()) GTEST_SKIP() << "git is not available";
  const std::map<std::string, std::string> ids = project.work_ids();
  ASSERT_FALSE(ids.empty());

  const ProcessRun preview = project.relocate("ledger/work.yaml");
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("{\n  \"preview\": {\n")) << preview.out;
  EXPECT_TRUE(preview.out.ends_with("\n  },\n  \"status\": \"preview\"\n}\n"));
  const std::string fingerprint = parsed(preview)["preview"].value("fingerprint", "");
  ASSERT_TRUE(fingerprint.starts_with("sha256:")) << preview.out;
  EXPECT_EQ(parsed(project.relocate("ledger/work.yaml"))["preview"].value("fingerprint", ""), fingerprint);
  EXPECT_FALSE(fs::exists(project.root() / ".kiv/mutations" / ("source-relocate-" + fingerprint.substr(7))));

  const ProcessRun unreviewed = project.relocate("ledger/work.yaml", {"--accept"});
  EXPECT_EQ(unreviewed.exit, 1);
  EXPECT_NE(unreviewed.err.find("accept requires --expected-preview"), std::string::npos) << unreviewed.err;

  const ProcessRun accepted =
      project.relocate("ledger/work.yaml", {"--accept", "--expected-preview", fingerprint});
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  const Json receipt = parsed(accepted);
  EXPECT_EQ(receipt.value("write_outcome", ""), "completed") << accepted.out;
  EXPECT_EQ(receipt.value("ok", false), true);
  EXPECT_TRUE(receipt["error"].is_null());
  EXPECT_FALSE(fs::exists(project.root() / kMarkerPath));
  const Json source = project.current_source();
  EXPECT_EQ(source.value("id", ""), project.id());
  EXPECT_TRUE(source.value("locator", "").ends_with("/ledger/work.yaml")) << source;
  EXPECT_NE(slurp(project.root() / ".kiv/project.toml").find("path = \"ledger/work.yaml\""),
            std::string::npos);
  EXPECT_EQ(project.relocated_events(), 1u);
  EXPECT_EQ(project.work_ids(), ids);

  // Accepting it again only shows where it stands.
  const ProcessRun again =
      project.relocate("ledger/work.yaml", {"--accept", "--expected-preview", fingerprint});
  ASSERT_EQ(again.exit, 0) << again.err;
  const Json status = parsed(again);
  EXPECT_EQ(status.value("read_only", false), true);
  EXPECT_EQ(status["observed"].value("source_locator", ""), receipt["plan"].value("target_locator", ""));
  EXPECT_TRUE(status["observed"]["pending_marker"].is_null());
  EXPECT_EQ(project.relocated_events(), 1u);
  const ProcessRun other = project.relocate("PLAN.md", {"--accept", "--expected-preview", fingerprint});
  EXPECT_NE(other.err.find("request arguments differ from the recorded relocation"), std::string::npos)
      << other.err;
}

TEST(KivSource, RelocateRefusesPathsChangedContentsAndDirectoryMappings) {
  const RelocationProject project;
  if (!project.available()) GTEST_SKIP() << "git is not available";
  const fs::path root = project.root();
  struct Refusal {
    std::string to;
    std::string message;
  };
  write_file(root / "ledger/edited.yaml", slurp(root / "ledger/work.yaml") + " ");
  const std::vector<Refusal> refusals = {
      {"../x.md", "relocation paths must be relative files inside this project"},
      {"ledger/../work.yaml", "relocation paths must be relative files inside this project"},
      {(root / "ledger/work.yaml").string(), "relocation paths must be relative files inside this project"},
      {"ledger/edited.yaml", "relocation requires unchanged contents; edit and refresh separately"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.to);
    const ProcessRun run = project.relocate(refusal.to);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(project.relocate("").exit, 2);
  EXPECT_EQ(project.relocate("./ledger/work.yaml").exit, 0);

  // A decisions folder mapped in by configuration: its files cannot move one by one.
  write_file(root / "docs/decisions/0001-start.md", "# Start\n\nStatus: accepted\n\nWe start.\n");
  const std::string manifest = slurp(root / ".kiv/project.toml") +
                               "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = "
                               "\"docs/decisions\"\nadapter = \"markdown-directory-v1\"\n";
  write_file(root / "new.toml", manifest);
  const std::string fingerprint =
      parsed(project.run({"source", "configure", "--manifest", "new.toml"}))["preview"].value("fingerprint",
                                                                                              "");
  const ProcessRun configured = project.run(
      {"source", "configure", "--manifest", "new.toml", "--accept", "--expected-preview", fingerprint});
  ASSERT_EQ(configured.exit, 0) << configured.err << configured.out;
  std::string decision;
  const Json listed = parsed(project.run({"--json", "source", "list"}));
  for (const Json& source : listed["sources"])
    if (source.value("domain", "") == "decisions") decision = source.value("id", "");
  ASSERT_FALSE(decision.empty());
  write_file(root / "docs/0001-start.md", slurp(root / "docs/decisions/0001-start.md"));
  const ProcessRun folder =
      project.run({"source", "relocate", "--source", decision, "--to", "docs/0001-start.md"});
  EXPECT_EQ(folder.exit, 1);
  EXPECT_TRUE(folder.err.starts_with("Unsupported: ")) << folder.err;
  EXPECT_NE(folder.err.find("relocate one explicitly mapped file, not a directory inventory"),
            std::string::npos);
}

// A relocation stopped right after its accept wrote the receipt and raised the
// marker: recovery refuses an edited destination, keeping the marker (and with
// it every scan out), and completes once the reviewed bytes are back.
TEST(KivSource, RelocateRecoverFinishesAPendingReceiptOnlyOverTheReviewedBytes) {
  const RelocationProject project;
  if (!project.available()) GTEST_SKIP() << "git is not available";
  const fs::path root = project.root();
  const Json plan = parsed(project.relocate("ledger/work.yaml"))["preview"];
  const std::string fingerprint = plan.value("fingerprint", "");
  ASSERT_TRUE(fingerprint.starts_with("sha256:"));
  const fs::path directory = root / ".kiv/mutations" / ("source-relocate-" + fingerprint.substr(7));
  fs::create_directories(directory);
  const Json pending = {
      {"version", 1}, {"plan", plan}, {"write_outcome", "pending"}, {"filesystem_atomic", false}};
  write_file(directory / "receipt.json", pending.dump(2));
  write_file(root / kMarkerPath, fingerprint);
  const uint64_t revision = project.current_source().value("revision", uint64_t{0});

  const std::string reviewed = slurp(root / "ledger/work.yaml");
  write_file(root / "ledger/work.yaml", reviewed + "# later\n");
  const ProcessRun stopped = project.run({"source", "relocate-recover", fingerprint});
  EXPECT_EQ(stopped.exit, 1);
  EXPECT_NE(
      stopped.err.find("destination changed; retain receipt and restore reviewed bytes before recovery"),
      std::string::npos)
      << stopped.err;
  const Json kept = Json::parse(slurp(directory / "receipt.json"));
  EXPECT_EQ(kept.value("ok", true), false);
  EXPECT_EQ(kept.value("write_outcome", ""), "pending");
  EXPECT_EQ(parsed(stopped), kept);
  EXPECT_EQ(slurp(root / kMarkerPath), fingerprint);
  const ProcessRun scan = project.run({"source", "scan"});
  EXPECT_EQ(scan.exit, 1);
  EXPECT_EQ(scan.out, "");
  EXPECT_NE(scan.err.find("source relocation pending; inspect its receipt before scanning"),
            std::string::npos)
      << scan.err;
  const ProcessRun status = project.run({"source", "relocate-status", fingerprint});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(parsed(status)["observed"].value("pending_marker", ""), fingerprint);

  write_file(root / "ledger/work.yaml", reviewed);
  const ProcessRun recovered = project.run({"source", "relocate-recover", fingerprint});
  ASSERT_EQ(recovered.exit, 0) << recovered.err << recovered.out;
  EXPECT_EQ(parsed(recovered).value("write_outcome", ""), "completed");
  EXPECT_FALSE(fs::exists(root / kMarkerPath));
  EXPECT_EQ(project.relocated_events(), 1u);
  const Json source = project.current_source();
  EXPECT_GT(source.value("revision", uint64_t{0}), revision);
  // Nothing is left to do: a second recovery shows the status and moves nothing.
  const ProcessRun done = project.run({"source", "relocate-recover", fingerprint});
  ASSERT_EQ(done.exit, 0) << done.err;
  EXPECT_EQ(parsed(done).value("read_only", false), true);
  EXPECT_EQ(project.current_source().value("revision", uint64_t{0}), source.value("revision", uint64_t{0}));
  EXPECT_EQ(project.relocated_events(), 1u);
}

// A relocation whose accept never made its receipt (stopped before it, or
// never run) has nothing to inspect or finish, and both roads say so, as
// every status road of a request says that nothing is recorded for it.
TEST(KivSource, RelocateStatusAndRecoverSayNothingIsRecordedWithoutAReceipt) {
  const RelocationProject project;
  if (!project.available()) GTEST_SKIP() << "git is not available";
  const std::string fingerprint =
      parsed(project.relocate("ledger/work.yaml"))["preview"].value("fingerprint", "");
  ASSERT_TRUE(fingerprint.starts_with("sha256:"));
  const ProcessRun status = project.run({"source", "relocate-status", fingerprint});
  EXPECT_EQ(status.exit, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "NotFound: not found: nothing is recorded for relocation " + fingerprint + "\n");
  const ProcessRun recover = project.run({"source", "relocate-recover", fingerprint});
  EXPECT_EQ(recover.exit, 1);
  EXPECT_EQ(recover.out, "");
  EXPECT_EQ(recover.err, "NotFound: not found: nothing is recorded for relocation " + fingerprint +
                             "; nothing to recover\n");
  EXPECT_FALSE(fs::exists(project.root() / kMarkerPath));
}

// Six host saves of one work item with different keys, previewed at one
// revision and run at once: one applies, and every other ends as the plain
// revision conflict with nothing left behind, so its key holds no request and
// the doctor has nothing pending to name.
TEST(KivHost, SavesRacingAtOneRevisionLeaveOneWinnerAndNothingOfTheLosers) {
  const Project project;
  ASSERT_EQ(project.init().exit, 0);
  auto sources = kiv_e2e::source_ids_and_fingerprints(project.root());
  ASSERT_TRUE(sources.contains("work.yaml"));
  const std::string fingerprint = sources["work.yaml"].second;
  constexpr int kSaves = 6;
  for (int i = 0; i < kSaves; ++i) {
    const Json request = {{"version", 1},
                          {"request_key", "race/" + std::to_string(i)},
                          {"actor", {{"host", "editor"}, {"subject", "ana"}, {"origin", "human"}}},
                          {"reason", "Saved in the editor"},
                          {"change",
                           {{"operation", "fields"},
                            {"kind", "work_item"},
                            {"target", "A-1"},
                            {"source_fingerprint", fingerprint},
                            {"fields", {{"title", "Title " + std::to_string(i)}}}}}};
    write_file(project.root() / ("race-" + std::to_string(i) + ".json"), request.dump());
  }
  const ProcessRun preview = project.run({"--json", "host", "preview", "--input", "race-0.json"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const std::string revision = std::to_string(parsed(preview).value("project_revision", uint64_t{0}));

  std::vector<ProcessRun> saves(kSaves);
  {
    std::vector<std::jthread> running;
    for (int i = 0; i < kSaves; ++i)
      running.emplace_back([&, i] {
        saves[i] = project.run({"--json", "host", "save", "--input", "race-" + std::to_string(i) + ".json",
                                "--expected-revision", revision});
      });
  }
  int applied = 0;
  for (int i = 0; i < kSaves; ++i) {
    const std::string key = "race/" + std::to_string(i);
    SCOPED_TRACE(key);
    if (saves[i].exit == 0) {
      ++applied;
      EXPECT_EQ(parsed(saves[i]).value("status", ""), "completed") << saves[i].out;
      continue;
    }
    EXPECT_EQ(saves[i].exit, 1);
    EXPECT_EQ(saves[i].out, "");
    EXPECT_EQ(Json::parse(saves[i].err, nullptr, false).value("code", ""), "RevisionConflict")
        << saves[i].err;
    const ProcessRun status = project.run({"--json", "host", "status", "--key", key});
    ASSERT_EQ(status.exit, 0) << status.err;
    EXPECT_EQ(parsed(status).value("found", true), false) << status.out;
  }
  EXPECT_EQ(applied, 1);
  const ProcessRun doctor = project.run({"--json", "doctor"});
  EXPECT_EQ(doctor.out.find("host_save"), std::string::npos) << doctor.out;
}

// Relocation's main case: the file was moved first (`git mv`), so only its
// new path holds it. The preview and the accept bind it there, and a
// destination that does not exist is refused naming the path.
TEST(KivSource, RelocateBindsAFileAlreadyMovedWithGit) {
  Project project;
  const fs::path root = project.root();
  if (git(root, {"init", "-q"}).exit != 0) GTEST_SKIP() << "git is not available";
  const ProcessRun initialized = project.init();
  ASSERT_EQ(initialized.exit, 0) << initialized.err;
  std::string id;
  const Json sources = parsed(project.run({"--json", "source", "list"}))["sources"];
  for (const Json& source : sources)
    if (source.value("domain", "") == "ledger") id = source.value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(git(root, {"add", "work.yaml"}).exit, 0);
  ASSERT_EQ(git(root, {"mv", "work.yaml", "docs-ledger.yaml"}).exit, 0);
  ASSERT_FALSE(fs::exists(root / "work.yaml"));

  const ProcessRun missing = project.run({"source", "relocate", "--source", id, "--to", "nowhere.yaml"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.err.find((root / "nowhere.yaml").string() + ": No such file or directory"),
            std::string::npos)
      << missing.err;

  const ProcessRun preview = project.run({"source", "relocate", "--source", id, "--to", "docs-ledger.yaml"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const Json plan = parsed(preview)["preview"];
  EXPECT_EQ(plan.value("old_file_present", true), false);
  const ProcessRun accepted = project.run({"source", "relocate", "--source", id, "--to", "docs-ledger.yaml",
                                           "--accept", "--expected-preview", plan.value("fingerprint", "")});
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  EXPECT_EQ(parsed(accepted).value("write_outcome", ""), "completed");
  const ProcessRun listed = project.run({"source", "list"});
  EXPECT_NE(listed.out.find("ledger primary fresh"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find((root / "docs-ledger.yaml").string()), std::string::npos) << listed.out;
}

// A plan source shown with a line of its bytes, its history, and the change
// window before and after its file goes away.
TEST(KivSource, ShowHistoryAndChangesThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const std::string plan = "file://" + (project.root / "PLAN.md").string();

  const ProcessRun shown = project.run({"source", "show", "plan"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  const std::string head = lines_of(shown.out).front();
  EXPECT_TRUE(head.ends_with(" plan r1 " + plan)) << shown.out;
  EXPECT_EQ(shown.out, head + "\nContent omitted; use --content to read it.\n");
  EXPECT_EQ(project.run({"source", "show", plan, "--content", "--start-line", "3", "--end-line", "3"}).out,
            head + "\nDraw it.\n\n");

  const ProcessRun history = project.run({"source", "history", head.substr(0, 26)});
  ASSERT_EQ(history.exit, 0) << history.err;
  for (const std::string& line : lines_of(history.out))
    EXPECT_NE(line.find(" source."), std::string::npos) << line;

  const ProcessRun window = project.run({"source", "changes"});
  ASSERT_EQ(window.exit, 0) << window.err;
  EXPECT_EQ(member_line(window.out, "ok"), "true");
  const std::string processed = member_line(window.out, "next_after_revision_when_processed");

  write_file(project.root / "PLAN.md", "# Design\n\nDraw it twice.\n");
  check_cases(
      {{{"--project", project.root.string(), "source", "show", "plan", "--content"},
        1,
        kNothing,
        {Expect::Exact,
         "SourceConflict: source fingerprint conflict: source bytes changed since indexing; reindex and "
         "obtain a new reference\n"}}});

  fs::remove(project.root / "PLAN.md");
  ASSERT_EQ(project.run({"search", "x"}).exit, 1);  // the refresh finds the plan gone
  const ProcessRun stale = project.run({"source", "changes", "--after-revision", processed});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(member_line(stale.out, "ok"), "false");
  EXPECT_EQ(member_line(stale.out, "pending_source_total"), "1");
  EXPECT_EQ(member_line(stale.out, "next_after_revision_when_processed"), "null");
  EXPECT_TRUE(stale.err.starts_with("SourceStale: ")) << stale.err;
}

// Source maintenance through the program: the stored list, a scan that sees an
// edit as pending, the reindex that takes it in, and a file inventory compared
// with a baseline it wrote itself.
TEST(KivSource, ListScanReindexAndInventory) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "sources";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", project});
    return kiv(args);
  };

  const ProcessRun listed = run({"source", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Sources at last observation; use source scan to refresh:\n"))
      << listed.out;
  EXPECT_NE(listed.out.find("plan primary fresh r1 file://"), std::string::npos) << listed.out;
  const ProcessRun listed_json = run({"--json", "source", "list"});
  EXPECT_EQ(member_line(listed_json.out, "freshness_basis"), "\"last_scan_or_index\"");

  const ProcessRun baseline =
      kiv({"--project", project, "--json", "source", "inventory", "--include", "PLAN.md"});
  ASSERT_EQ(baseline.exit, 0) << baseline.err;
  write_file(root / "base.json", baseline.out);
  const std::vector<std::string> compare = {"source",  "inventory",  "--include",
                                            "PLAN.md", "--baseline", "base.json"};
  EXPECT_EQ(run(compare).out, "File inventory fresh: true; changed paths: 0 (0 omitted)\n");
  const uint64_t before = project_revision(project);
  std::ofstream(root / "PLAN.md", std::ios::app) << "\nMore.\n";
  EXPECT_EQ(run(compare).out,
            "File inventory fresh: false; changed paths: 1 (0 omitted)\nChanged: PLAN.md\n");
  const ProcessRun outside =
      run({"source", "inventory", "--include", "PLAN.md", "--baseline", "../base.json"});
  EXPECT_EQ(outside.exit, 1);
  EXPECT_EQ(outside.err,
            "RuleViolation: rule violation: inventory baseline must be a project-relative file\n");
  nlohmann::json extra = nlohmann::json::parse(baseline.out);
  extra["note"] = 1;
  write_file(root / "extra.json", extra.dump());
  const ProcessRun unknown = run({"source", "inventory", "--include", "PLAN.md", "--baseline", "extra.json"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_TRUE(unknown.err.starts_with("Json: ")) << unknown.err;
  EXPECT_NE(unknown.err.find("`note`"), std::string::npos) << unknown.err;

  const ProcessRun scanned = run({"source", "scan"});
  ASSERT_EQ(scanned.exit, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("pending stale file://"), std::string::npos) << scanned.out;
  const ProcessRun reindexed = run({"source", "reindex"});
  ASSERT_EQ(reindexed.exit, 0) << reindexed.err;
  EXPECT_NE(reindexed.out.find("indexed fresh file://"), std::string::npos) << reindexed.out;
  EXPECT_GT(project_revision(project), before);
  EXPECT_NE(run({"source", "list"}).out.find("plan primary fresh r2 file://"), std::string::npos);
}

}  // namespace

}  // namespace sources_e2e
