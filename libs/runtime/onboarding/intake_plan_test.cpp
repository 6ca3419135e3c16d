/*
 * Runs the planner against a throwaway project on disk and checks the JSON plan it returns, along
 * with the guards that decide whether that plan may still be accepted. A test shapes the project
 * by writing, removing or linking files, or by opening a real store under `.kiv`, then builds a
 * plan and reads its members. The plan depends on the disk as well as on its arguments, so the
 * order of file changes and builds inside a test matters. Writes are looked up by position:
 * without proposed sources, the manifest comes first and the ignore file second. Guards such as
 * check_preview_fingerprint and verify_write_base are exercised by changing the project between
 * two steps.
 */
#include "runtime/onboarding/intake_plan.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "runtime/testing/onboarding_project.hpp"
#include "source/indexer/source_indexer.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/project_registration.hpp"

namespace kiv::runtime::onboarding {
namespace {

using core::Json;
using testing::kPlanManifest;

// The whole block as a project without an ignore file receives it. Its leading line feed is the
// empty separator line, which is present even when the file is new. The entries stand in the order
// of kIgnoreEntries, so a change to that array has to be repeated here.
constexpr std::string_view kBlock =
    "\n# KIV local runtime state\n.kiv/state.db\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n"
    ".kiv/cache/\n.kiv/clients/\n.kiv/executions/\n.kiv/workspace-credentials.json\n.kiv/restores/\n"
    ".kiv/workspace.json\n.kiv/workspace.json.lock\n.*.kiv-tmp\n.kiv-write-*.tmp\n";

// Both helpers return a value, so they cannot use the ASSERT macros, which return from a void
// function. A failure is recorded with EXPECT and an empty manifest or object is handed back. The
// test then runs on, and later failures may merely follow from the first.
class IntakePlanTest : public testing::OnboardingProject {
 protected:
  source::manifest::Manifest manifest(std::string_view text = kPlanManifest) {
    auto m = source::manifest::parse_manifest(text);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : source::manifest::Manifest{};
  }
  // Builds afresh from what is on disk at the moment of the call, so two calls around a file
  // change give a before and an after. It uses the default manifest; tests that need another one
  // call build_intake_plan themselves.
  Json plan(const PlannedFiles& planned = {}, IntakeOperation op = IntakeOperation::Init) {
    auto p = build_intake_plan(root_, manifest(), planned, op);
    EXPECT_TRUE(p) << p.error().display();
    return p ? *p : Json::object();
  }
};

TEST_F(IntakePlanTest, AnEmptyProjectPlansTheManifestAndTheIgnoreFile) {
  const Json p = plan();
  ASSERT_EQ(p.at("writes").size(), 2u);
  EXPECT_EQ(p.at("writes")[0].at("path"), ".kiv/project.toml");
  EXPECT_EQ(p.at("writes")[0].at("action"), "create");
  // Null stands for a file that is absent, which is a different base from an empty file: that one
  // would have the digest of zero bytes.
  EXPECT_TRUE(p.at("writes")[0].at("before_fingerprint").is_null());
  EXPECT_EQ(p.at("writes")[1].at("path"), ".gitignore");
  EXPECT_EQ(p.at("writes")[1].at("action"), "create");
  EXPECT_EQ(p.at("writes")[1].at("after_text"), kBlock);
  EXPECT_EQ(p.at("version"), 1);
  EXPECT_EQ(p.at("runtime_effects").size(), 3u);
  EXPECT_EQ(p.at("can_apply"), true);
  EXPECT_TRUE(p.at("semantic").at("source_basis").is_null());
  EXPECT_EQ(p.at("semantic").at("storage"), "private_memory");
  ASSERT_EQ(p.at("source_snapshots").size(), 1u);
  EXPECT_EQ(p.at("source_snapshots")[0].at("fingerprint"),
            core::hash::sha256_fingerprint("# Plan {#plan}\nShip it.\n"));

  // The fingerprint is the digest of the rest of the plan, and the same when nothing changed.
  Json rest = p;
  // The digest cannot cover itself, so the member is taken out before the rest is serialized. The
  // compact form must match byte for byte, which makes key order and spacing part of the
  // fingerprint.
  rest.erase("fingerprint");
  EXPECT_EQ(p.at("fingerprint"), core::hash::sha256_fingerprint(core::json::compact(rest)));
  // A second build over an untouched project must agree, so nothing that varies from run to run
  // may enter the plan. The two checks after it show that neither build left a file behind.
  EXPECT_EQ(plan().at("fingerprint"), p.at("fingerprint"));
  EXPECT_FALSE(exists(".kiv"));
  EXPECT_FALSE(exists(".gitignore"));
}

// Runs ignore files with different contents through the plan and compares the complete resulting
// text, so that existing bytes are seen to be kept and missing entries to be added after them.
TEST_F(IntakePlanTest, TheIgnoreBlockAppendsOnlyWhatNoLineHolds) {
  struct Case {
    std::string name;
    std::string current;
    std::string planned;
    std::string action;
  };
  // The block an earlier release wrote, before the restore and workspace state entries.
  const std::string earlier =
      ".kiv/state.db\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n.kiv/cache/\n.kiv/clients/\n"
      ".kiv/executions/\n.kiv/workspace-credentials.json\n";
  // The eight entries above and these five make up the thirteen of kIgnoreEntries, in the same
  // order.
  const std::string added =
      ".kiv/restores/\n.kiv/workspace.json\n.kiv/workspace.json.lock\n.*.kiv-tmp\n.kiv-write-*.tmp\n";
  const std::string all = earlier + added;
  // Surrounding spaces and the carriage return do not stop a line from counting as its entry. Two
  // of the thirteen are therefore present and eleven are appended, with plain line feeds, while
  // the original CRLF bytes stay as they were.
  const std::string crlf = "  .kiv/state.db  \r\n.kiv/cache/\r\n";
  // In the first case the planned text has two line feeds after `node_modules`: one closes the
  // unfinished line, the other is the empty line that opens the block. The header does not count
  // as an entry, so a file with all thirteen entries but no header is left alone, and a partial
  // block gets a second header above its new entries.
  const std::vector<Case> cases = {
      {"one line without a line feed", "node_modules", "node_modules\n" + std::string(kBlock), "replace"},
      {"CRLF lines with spaces", crlf,
       crlf +
           "\n# KIV local runtime state\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n.kiv/clients/\n"
           ".kiv/executions/\n.kiv/workspace-credentials.json\n" +
           added,
       "replace"},
      {"a rooted pattern or a comment is not the entry",
       all.substr(0, all.find(".kiv/cache/")) +
           "/.kiv/cache/\n.kiv/clients/ # x\n.kiv/executions/\n"
           ".kiv/workspace-credentials.json\n" +
           added,
       "", "replace"},
      {"every entry without the header", all, all, "no_change"},
      {"an earlier release's block gains only the new entries", "\n# KIV local runtime state\n" + earlier,
       "\n# KIV local runtime state\n" + earlier + "\n# KIV local runtime state\n" + added, "replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".gitignore", c.current);
    const Json w = plan().at("writes")[1];
    // An empty `planned` means that only the action and the base digest are checked for this case.
    if (!c.planned.empty()) {
      EXPECT_EQ(w.at("after_text"), c.planned);
    }
    EXPECT_EQ(w.at("action"), c.action);
    EXPECT_EQ(w.at("before_fingerprint"), core::hash::sha256_fingerprint(c.current));
  }
  // The rooted and commented forms leave both entries missing.
  write(".gitignore", "/.kiv/cache/\n.kiv/clients/ # x\n");
  // Neither line matches an entry exactly, so the count of missing entries is the full thirteen.
  EXPECT_EQ(missing_ignore_entries(read(".gitignore")).size(), std::size(kIgnoreEntries));
}

// The edit swaps one character for another and keeps the length, so only a digest of the content
// can tell the two states apart.
TEST_F(IntakePlanTest, AChangedSourceChangesTheFingerprint) {
  const Json before = plan();
  write("PLAN.md", "# Plan {#plan}\nShip it!\n");
  const Json after = plan();
  EXPECT_NE(before.at("fingerprint"), after.at("fingerprint"));
  // Without an expected fingerprint the check passes; a caller that gives none gets no protection
  // from changes since the preview.
  EXPECT_TRUE(check_preview_fingerprint(after, std::nullopt));
  EXPECT_TRUE(check_preview_fingerprint(after, after.at("fingerprint").get<std::string>()));
  auto changed = check_preview_fingerprint(after, before.at("fingerprint").get<std::string>());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            "source fingerprint conflict: intake preview changed; refresh and review "
            "source/configuration/ignore effects before accepting");
}

// A missing source does not make build_intake_plan fail. The plan is still returned, with the
// problem listed and `can_apply` false, and the refusal comes later from require_applicable_plan.
TEST_F(IntakePlanTest, AMissingSourceIsAnIssueThatRefusesTheAcceptance) {
  std::filesystem::remove(root_ / "PLAN.md");
  const Json p = plan();
  EXPECT_EQ(p.at("can_apply"), false);
  EXPECT_EQ(p.at("semantic").at("can_apply"), false);
  ASSERT_EQ(p.at("source_issues").size(), 1u);
  EXPECT_EQ(p.at("source_issues")[0].at("domain"), "plan");
  auto refused = require_applicable_plan(p);
  ASSERT_FALSE(refused);
  const core::ErrorReport report = core::render_report(refused.error());
  // The rejection is reported under the code SourceStale although nothing is stale, which is why
  // the message says so. The details repeat the plan's issues, so a caller can show them without
  // holding the plan.
  EXPECT_EQ(report.code, "SourceStale");
  EXPECT_EQ(
      report.message,
      "source preflight rejected this mapping (no source is stale); fix each source issue, then apply again");
  ASSERT_TRUE(report.details);
  EXPECT_EQ(report.details->at("can_apply"), false);
  EXPECT_EQ(report.details->at("intake_staged"), false);
  EXPECT_EQ(report.details->at("source_issues"), p.at("source_issues"));
}

// A source is proposed when the planned files hold text under its path. It is then indexed from
// that text, and the file need not exist on disk.
TEST_F(IntakePlanTest, ProposedSourcesStayInsideAsFiles) {
  struct Case {
    std::string path;
    std::string adapter;
    std::string error;  // empty: planned
  };
  const std::vector<Case> cases = {
      {"../x.md", "markdown-heading-v1",
       "rule violation: proposed intake source must stay within the project"},
      {"docs", "markdown-directory-v1",
       "operation is not implemented: proposed directory sources require explicit members"},
      {"./.kiv/intake/PLAN.md", "markdown-heading-v1", ""},
      // A backslash is a character of a name here, not a separator.
      {"..\\x.md", "markdown-heading-v1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Built in place instead of parsed, so that the path reaches build_intake_plan exactly as the
    // case spells it.
    const source::manifest::Manifest m{
        .project = {.name = "demo"},
        .sources = {{.domain = "plan", .role = "primary", .path = c.path, .adapter = c.adapter}}};
    auto p = build_intake_plan(root_, m, {{c.path, "# Plan {#p}\nNew.\n"}}, IntakeOperation::Init);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().display();
      // The proposed source is written as well as the manifest and the ignore file. It also adds
      // one runtime effect to the three of a plan without proposed text.
      EXPECT_EQ(p->at("writes").size(), 3u);
      EXPECT_EQ(p->at("source_snapshots")[0].at("proposed"), true);
      EXPECT_EQ(p->at("runtime_effects").size(), 4u);
      EXPECT_EQ(p->at("can_apply"), true) << p->dump();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().display(), c.error);
    }
  }
}

TEST_F(IntakePlanTest, TheManifestAndIgnoreFileOfAnEarlierPlanAreItsBase) {
  // The same mapping in another layout is kept as it is.
  const std::string reformatted =
      "[project]\nname=\"demo\"\n[[sources]]\nadapter=\"markdown-heading-v1\"\n"
      "domain=\"plan\"\npath=\"PLAN.md\"\nrole=\"primary\"\n";
  // The existing manifest is compared by meaning, not by text: keys in another order and without
  // spaces still give `no_change`, and the planned text is the file's own.
  write(".kiv/project.toml", reformatted);
  Json p = plan();
  EXPECT_EQ(p.at("writes")[0].at("action"), "no_change");
  EXPECT_EQ(p.at("writes")[0].at("after_text"), reformatted);

  std::filesystem::remove(root_ / ".kiv/project.toml");
  p = plan();
  auto writes = plan_writes(p);
  ASSERT_TRUE(writes) << writes.error().display();
  // The write was planned against an absent file and the file is still absent, so the base holds.
  // Once anything stands there, even a single byte, the same write is refused.
  EXPECT_TRUE(verify_write_base(root_, writes->at(0)));
  write(".kiv/project.toml", "x");
  auto moved = verify_write_base(root_, writes->at(0));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "source fingerprint conflict: .kiv/project.toml changed after preview");

  std::filesystem::create_symlink(root_ / "PLAN.md", root_ / ".gitignore");
  auto linked = build_intake_plan(root_, manifest(), {}, IntakeOperation::Init);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(),
            "rule violation: initialization cannot append to a symlinked .gitignore");
  // Configuration plans leave the ignore file alone.
  auto configure = build_intake_plan(root_, manifest(), {}, IntakeOperation::SourceConfigure);
  // The link is still in place, yet this operation succeeds because it plans no ignore file. The
  // manifest on disk is now just `x`, hence `replace`.
  ASSERT_TRUE(configure) << configure.error().display();
  EXPECT_EQ(configure->at("writes").size(), 1u);
  EXPECT_EQ(configure->at("writes")[0].at("action"), "replace");
  EXPECT_EQ(configure->at("runtime_effects").size(), 6u);
}

// A store that knows other projects but not this root fails the preflight;
// one that knows no project at all yet, as an initialisation stopped after
// making it leaves, is planned over as if there were none.
TEST_F(IntakePlanTest, AStoreThatDoesNotKnowTheRootFailsThePreflightIntoOneProjectIssue) {
  std::filesystem::create_directories(root_ / ".kiv");
  {
    auto store = store::opening::open_for_migration(root_ / ".kiv/state.db");
    ASSERT_TRUE(store);
    // The store file exists here but holds no project, so the plan has no source basis and remains
    // applicable.
    const Json fresh = plan();
    EXPECT_EQ(fresh.at("can_apply"), true) << fresh.dump();
    EXPECT_TRUE(fresh.at("semantic").at("source_basis").is_null());
    std::filesystem::create_directories(root_ / ".kiv" / "elsewhere");
    auto other = store::sources::init_project(*store, root_ / ".kiv" / "elsewhere", "other", "other");
    ASSERT_TRUE(other) << other.error().display();
  }
  const Json p = plan();
  EXPECT_EQ(p.at("can_apply"), false);
  EXPECT_EQ(p.at("semantic").at("can_execute"), false);
  // The failed preflight becomes an issue inside a plan that is still returned. It belongs to the
  // project as a whole, so its source is null.
  ASSERT_EQ(p.at("source_issues").size(), 1u);
  const Json& issue = p.at("source_issues")[0];
  EXPECT_EQ(issue.at("domain"), "project");
  EXPECT_TRUE(issue.at("source").is_null());
  EXPECT_EQ(issue.at("error").at("code"), "NotFound");
}

// The private index as the organization diagnosis sees it, whether the
// preflight starts from a new store or from a copy of the project's own.
TEST_F(IntakePlanTest, ThePreflightReportsTheOrganizationOfTheIndexedSources) {
  const std::string ledger_manifest =
      "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = \"ledger\"\n"
      "role = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";
  write(
      "work.yaml",
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
      "  W-1: {title: Build, status: ready, acceptance: [It works], next_action: Build it, goals: [G-1]}\n");
  struct Case {
    std::string name;
    std::string manifest;
    bool indexed;  // the project's store already holds the sources
    std::string state;
    std::vector<std::string> gaps;
    Json executable;
  };
  const std::vector<Case> cases = {
      {"a plan alone",
       std::string(kPlanManifest),
       false,
       "needs_organization",
       {"rules_source_missing", "goal_missing", "ledger_missing"},
       Json::array()},
      {"a goal and its ready work", ledger_manifest, false, "ready", {}, Json::array({"W-1"})},
      {"the same, indexed before", ledger_manifest, true, "ready", {}, Json::array({"W-1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the store left by the case before, which would otherwise become the basis of this
    // one.
    std::filesystem::remove_all(root_ / ".kiv");
    const source::manifest::Manifest m = manifest(c.manifest);
    if (c.indexed) {
      std::filesystem::create_directories(root_ / ".kiv");
      auto store = store::opening::open_for_migration(root_ / ".kiv/state.db");
      ASSERT_TRUE(store) << store.error().display();
      auto scan =
          source::indexer::refresh_project_sources(*store, root_, m, source::indexer::IndexMode::Refresh);
      // Two things can go wrong: the call may fail, or it may return a scan whose `ok` is false.
      // The message shows whichever happened.
      ASSERT_TRUE(scan && scan->ok) << (scan ? core::json::compact(core::codec::to_json(*scan))
                                             : scan.error().display());
    }
    auto built = build_intake_plan(root_, m, {}, IntakeOperation::Init);
    ASSERT_TRUE(built) << built.error().display();
    const Json& semantic = built->at("semantic");
    EXPECT_EQ(semantic.at("source_basis").is_null(), !c.indexed);
    EXPECT_EQ(semantic.at("organization_state"), c.state) << semantic.dump();
    EXPECT_EQ(semantic.at("gap_total"), c.gaps.size());
    std::vector<std::string> codes;
    for (const Json& gap : semantic.at("gaps")) {
      EXPECT_EQ(gap.size(), 4u) << gap.dump();  // code, target, detail, action: no source references
      codes.push_back(gap.at("code"));
    }
    EXPECT_EQ(codes, c.gaps);
    EXPECT_EQ(semantic.at("truncated"), false);
    EXPECT_EQ(semantic.at("executable_work"), c.executable);
    EXPECT_EQ(semantic.at("executable_work_total"), c.executable.size());
    // Being executable and being applicable are separate: the first case has no executable work,
    // so `can_execute` is false, yet its plan can be applied.
    EXPECT_EQ(semantic.at("can_execute"), !c.executable.empty());
    EXPECT_EQ(built->at("can_apply"), true);
    // The report is part of what the fingerprint covers, and as steady as the sources.
    auto again = build_intake_plan(root_, m, {}, IntakeOperation::Init);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->at("fingerprint"), built->at("fingerprint"));
  }
  // The gap of a plan alone, as the plan shows it.
  auto built = build_intake_plan(root_, manifest(), {}, IntakeOperation::Init);
  // The store indexed by the last case is still under `.kiv`, so this plan starts from a copy of
  // it although its manifest names only the plan document.
  ASSERT_TRUE(built) << built.error().display();
  const Json& gap = built->at("semantic").at("gaps")[0];
  EXPECT_EQ(gap.at("target"), "project");
  EXPECT_EQ(gap.at("action"), "sources");
  EXPECT_TRUE(gap.at("detail").get<std::string>().starts_with("The preserved standard context profile"));
}

// Input that is not an array gives an empty list. Within an array, an element that is no object,
// like the 3 here, still yields an entry with four nulls, so the result has as many entries as the
// input; the unknown member `extra` is dropped.
TEST(IntakeGapEntries, FourMembersOfEachGapNullWhereItHasNone) {
  EXPECT_EQ(compact_gap_entries(nullptr), Json::array());
  EXPECT_EQ(compact_gap_entries(Json::object()), Json::array());
  const Json gaps =
      Json::parse(R"([{"code":"c","extra":1},{"code":"d","target":"t","detail":"x","action":"a"},3])");
  EXPECT_EQ(compact_gap_entries(gaps), Json::parse(R"([{"action":null,"code":"c","detail":null,"target":null},
                            {"action":"a","code":"d","detail":"x","target":"t"},
                            {"action":null,"code":null,"detail":null,"target":null}])"));
}

}  // namespace
}  // namespace kiv::runtime::onboarding
