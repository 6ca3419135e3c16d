/*
 * Builds intake plans over a small project on disk and checks the JSON that comes back: the
 * planned writes, source snapshots, issues and fingerprint. Tests change files under root_, call
 * plan() again and compare, since a plan reflects what the disk holds at the moment it is built.
 * Later tests hand a finished plan to the checks that stand between preview and apply: the
 * fingerprint comparison, the refusal of a plan with issues, and the test that a write's base is
 * unchanged. The last test covers the gap list and needs no project.
 */
#include "kiv/onboarding/intake_plan.hpp"

#include <gtest/gtest.h>

#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "kiv/onboarding/testing/onboarding_project.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::cli::onboarding {
namespace {

using core::Json;
using testing::kPlanManifest;

// The leading line feed is part of the block: it leaves a blank line after existing content, and a
// newly created .gitignore starts with it too. The order of entries matters because after_text is
// compared as a whole.
constexpr std::string_view kBlock =
    "\n# KIV local runtime state\n.kiv/state.db\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n"
    ".kiv/cache/\n.kiv/clients/\n.kiv/executions/\n.kiv/workspace-credentials.json\n";

class IntakePlanTest : public testing::OnboardingProject {
 protected:
  // A function that returns a value cannot use ASSERT, so a parse failure is recorded and an empty
  // manifest lets the test go on. The streamed error() is evaluated just when the check fails.
  source::manifest::Manifest manifest(std::string_view text = kPlanManifest) {
    auto m = source::manifest::parse_manifest(text);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : source::manifest::Manifest{};
  }
  // On failure this returns an empty object, so a later at() throws instead of reading a
  // half-built plan.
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
  // Null records that no file was there; for an existing file this member is the digest of its
  // content.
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
  // The fingerprint cannot cover itself, so it is removed before the compact text of the rest is
  // hashed.
  rest.erase("fingerprint");
  EXPECT_EQ(p.at("fingerprint"), core::hash::sha256_fingerprint(core::json::compact(rest)));
  // A second build must give the same digest, so nothing that varies between runs, such as a clock
  // value, may enter the plan.
  EXPECT_EQ(plan().at("fingerprint"), p.at("fingerprint"));
  // Planning is a dry run: the two files it proposes must still be absent afterwards.
  EXPECT_FALSE(exists(".kiv"));
  EXPECT_FALSE(exists(".gitignore"));
}

TEST_F(IntakePlanTest, TheIgnoreBlockAppendsOnlyWhatNoLineHolds) {
  struct Case {
    std::string name;
    std::string current;
    std::string planned;
    std::string action;
  };
  const std::string all =
      ".kiv/state.db\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n.kiv/cache/\n.kiv/clients/\n"
      ".kiv/executions/\n.kiv/workspace-credentials.json\n";
  // Entries match despite surrounding spaces and the carriage return. Two of the eight are held
  // here, so six are appended, with plain line feeds, while the existing bytes stay as they were.
  const std::string crlf = "  .kiv/state.db  \r\n.kiv/cache/\r\n";
  // In the first case node_modules lacks a line feed, so one is added to end that line before the
  // block brings its own blank line. Otherwise the two would run together.
  const std::vector<Case> cases = {
      {"one line without a line feed", "node_modules", "node_modules\n" + std::string(kBlock), "replace"},
      {"CRLF lines with spaces", crlf,
       crlf +
           "\n# KIV local runtime state\n.kiv/state.db-*\n.kiv/artifacts/\n.kiv/mutations/\n.kiv/clients/\n"
           ".kiv/executions/\n.kiv/workspace-credentials.json\n",
       "replace"},
      {"a rooted pattern or a comment is not the entry",
       all.substr(0, all.find(".kiv/cache/")) + "/.kiv/cache/\n.kiv/clients/ # x\n.kiv/executions/\n"
                                                ".kiv/workspace-credentials.json\n",
       "", "replace"},
      {"every entry without the header", all, all, "no_change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".gitignore", c.current);
    const Json w = plan().at("writes")[1];
    // An empty planned text means the result is not compared, just its action and base digest.
    if (!c.planned.empty()) {
      EXPECT_EQ(w.at("after_text"), c.planned);
    }
    EXPECT_EQ(w.at("action"), c.action);
    EXPECT_EQ(w.at("before_fingerprint"), core::hash::sha256_fingerprint(c.current));
  }
  // The rooted and commented forms leave both entries missing.
  write(".gitignore", "/.kiv/cache/\n.kiv/clients/ # x\n");
  // Both lines resemble entries but neither equals one, so all eight count as missing.
  EXPECT_EQ(missing_ignore_entries(read(".gitignore")).size(), 8u);
}

TEST_F(IntakePlanTest, AChangedSourceChangesTheFingerprint) {
  const Json before = plan();
  // One character differs and the manifest stays the same; the new source digest in the snapshot
  // is enough to change the plan's fingerprint.
  write("PLAN.md", "# Plan {#plan}\nShip it!\n");
  const Json after = plan();
  EXPECT_NE(before.at("fingerprint"), after.at("fingerprint"));
  // Without an expected fingerprint there is nothing to compare, so the check passes.
  EXPECT_TRUE(check_preview_fingerprint(after, std::nullopt));
  EXPECT_TRUE(check_preview_fingerprint(after, after.at("fingerprint").get<std::string>()));
  auto changed = check_preview_fingerprint(after, before.at("fingerprint").get<std::string>());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            "source fingerprint conflict: intake preview changed; refresh and review "
            "source/configuration/ignore effects before accepting");
}

TEST_F(IntakePlanTest, AMissingSourceIsAnIssueThatRefusesTheAcceptance) {
  // The plan still builds without its source: the problem is reported as data, and the error comes
  // later from require_applicable_plan.
  std::filesystem::remove(root_ / "PLAN.md");
  const Json p = plan();
  EXPECT_EQ(p.at("can_apply"), false);
  EXPECT_EQ(p.at("semantic").at("can_apply"), false);
  ASSERT_EQ(p.at("source_issues").size(), 1u);
  EXPECT_EQ(p.at("source_issues")[0].at("domain"), "plan");
  auto refused = require_applicable_plan(p);
  ASSERT_FALSE(refused);
  const core::ErrorReport report = core::render_report(refused.error());
  EXPECT_EQ(report.code, "SourceStale");
  EXPECT_EQ(report.message,
            "source preflight rejected this mapping; inspect the source issues before applying");
  ASSERT_TRUE(report.details);
  EXPECT_EQ(report.details->at("can_apply"), false);
  EXPECT_EQ(report.details->at("intake_staged"), false);
  EXPECT_EQ(report.details->at("source_issues"), p.at("source_issues"));
}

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
    const source::manifest::Manifest m{
        .project = {.name = "demo"},
        .sources = {{.domain = "plan", .role = "primary", .path = c.path, .adapter = c.adapter}}};
    // The proposed text is keyed by the same path string as the manifest source, and the file need
    // not exist on disk.
    auto p = build_intake_plan(root_, m, {{c.path, "# Plan {#p}\nNew.\n"}}, IntakeOperation::Init);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().display();
      // The proposed source adds a third write to the manifest and the ignore file, and a fourth
      // runtime effect to the usual three.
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
  // The keys are in another order but parse to the same mapping, so the file's own text is kept
  // rather than rewritten.
  write(".kiv/project.toml", reformatted);
  Json p = plan();
  EXPECT_EQ(p.at("writes")[0].at("action"), "no_change");
  EXPECT_EQ(p.at("writes")[0].at("after_text"), reformatted);

  std::filesystem::remove(root_ / ".kiv/project.toml");
  p = plan();
  auto writes = plan_writes(p);
  ASSERT_TRUE(writes) << writes.error().display();
  // The plan was made with no manifest on disk, and that absence is its base. It holds here and
  // breaks once a file appears at the path.
  EXPECT_TRUE(verify_write_base(root_, writes->at(0)));
  write(".kiv/project.toml", "x");
  auto moved = verify_write_base(root_, writes->at(0));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "source fingerprint conflict: .kiv/project.toml changed after preview");

  // Appending through this link would alter PLAN.md, a project source, so the plan is refused.
  std::filesystem::create_symlink(root_ / "PLAN.md", root_ / ".gitignore");
  auto linked = build_intake_plan(root_, manifest(), {}, IntakeOperation::Init);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(),
            "rule violation: initialization cannot append to a symlinked .gitignore");
  // Configuration plans leave the ignore file alone.
  auto configure = build_intake_plan(root_, manifest(), {}, IntakeOperation::SourceConfigure);
  ASSERT_TRUE(configure) << configure.error().display();
  EXPECT_EQ(configure->at("writes").size(), 1u);
  // The manifest still holds the "x" written above, hence a replace; the symlinked .gitignore no
  // longer matters.
  EXPECT_EQ(configure->at("writes")[0].at("action"), "replace");
  EXPECT_EQ(configure->at("runtime_effects").size(), 6u);
}

TEST_F(IntakePlanTest, AStoreThatDoesNotKnowTheRootFailsThePreflightIntoOneProjectIssue) {
  std::filesystem::create_directories(root_ / ".kiv");
  // The store is opened but this root is never registered in it.
  ASSERT_TRUE(store::opening::open_for_migration(root_ / ".kiv/state.db"));
  const Json p = plan();
  EXPECT_EQ(p.at("can_apply"), false);
  EXPECT_EQ(p.at("semantic").at("can_execute"), false);
  ASSERT_EQ(p.at("source_issues").size(), 1u);
  const Json& issue = p.at("source_issues")[0];
  EXPECT_EQ(issue.at("domain"), "project");
  // The failure concerns the project as a whole, so a single issue stands for it and names no
  // source.
  EXPECT_TRUE(issue.at("source").is_null());
  EXPECT_EQ(issue.at("error").at("code"), "NotFound");
}

TEST(IntakeGapEntries, FourMembersOfEachGapNullWhereItHasNone) {
  EXPECT_EQ(compact_gap_entries(nullptr), Json::array());
  EXPECT_EQ(compact_gap_entries(Json::object()), Json::array());
  const Json gaps =
      Json::parse(R"([{"code":"c","extra":1},{"code":"d","target":"t","detail":"x","action":"a"},3])");
  // Unknown members are dropped and absent ones become null. The bare 3 is no object, yet it keeps
  // its place as an entry of four nulls.
  EXPECT_EQ(compact_gap_entries(gaps), Json::parse(R"([{"action":null,"code":"c","detail":null,"target":null},
                            {"action":"a","code":"d","detail":"x","target":"t"},
                            {"action":null,"code":null,"detail":null,"target":null}])"));
}

}  // namespace
}  // namespace kiv::cli::onboarding
