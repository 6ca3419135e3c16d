/*
 * Drives source initialisation through the runtime's entry point and the init command's renderer,
 * and checks both the printed result and what is left on disk. The fixture sends a request to
 * initialize_sources, hands the outcome to render_init and catches the text in one buffer that a
 * new run replaces. The tests go from a preview that writes nothing, through accepts and their
 * repetition, to refusals and to projects where no manifest is named. The last test enters through
 * run_init instead, where the choice between initialisation and intake is made.
 */
#include "runtime/onboarding/source_init.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <variant>

#include "core/json/reader.hpp"
#include "kiv/onboarding/init_command.hpp"
#include "kiv/testing/captured_output.hpp"
#include "platform/process.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/onboarding_project.hpp"

namespace kiv::cli::onboarding {
namespace {

using cli::testing::CapturedOutput;
using core::Json;
using runtime::onboarding::SourceInitRequest;
// The Init operation's handler, picked at compile time. run_init takes it as an argument, so the
// routing test passes the runtime's own.
constexpr auto kInitialize = runtime::operations::handler_of<runtime::operations::Operation::Init>;

// Adds only the captured output to the project fixture, so a test must read what it needs from one
// run before it starts the next.
class SourceInitTest : public runtime::testing::OnboardingProject {
 protected:
  // Takes the request by value because the project root is filled in here; tests name only the
  // members they care about. An initialisation error returns before render_init is reached, which
  // is why a refused run leaves the buffer empty.
  core::Status run(SourceInitRequest request, bool json = false) {
    request.project = root_.string();
    // Replaced before any work is done, so text from an earlier run cannot satisfy a later
    // expectation.
    output_ = CapturedOutput{};
    GlobalOptions globals{.project = root_.string(), .json = json};
    Frame frame{globals, output_};
    KIV_TRY_ASSIGN(runtime::onboarding::SourceInitResult result,
                   runtime::onboarding::initialize_sources(request));
    // The alternative held by the source result is rewrapped as InitResult, the type the renderer
    // takes.
    return render_init(frame,
                       std::visit(
                           [](auto&& shown) {
                             // The visited result is an rvalue, and forwarding keeps it one, so
                             // the alternative is moved on rather than copied.
                             return runtime::onboarding::InitResult{std::forward<decltype(shown)>(shown)};
                           },
                           std::move(result)),
                       InitInput{.manifest = request.manifest});
  }
  // Uses EXPECT throughout, since the ASSERT macros cannot be used in a function that returns a
  // value. Output that does not parse is reported with its text, and the caller gets a default
  // Json.
  Json run_json(SourceInitRequest request) {
    auto done = run(std::move(request), true);
    EXPECT_TRUE(done) << done.error().display();
    auto value = core::json::parse(output_.text());
    EXPECT_TRUE(value) << output_.text();
    return value ? *value : Json();
  }
  // Previews m.toml to obtain the value an accept can present as expected_preview. When called
  // inside a request's braces it finishes before the accept starts, so the two runs do not mix
  // their output.
  std::string fingerprint() {
    const Json preview = run_json({.manifest = "m.toml"});
    return preview.at("preview").at("fingerprint").get<std::string>();
  }
  CapturedOutput output_;
};

// Checks the text and the JSON form of one mapping, with .kiv still absent after each, so neither
// form creates even the directory.
TEST_F(SourceInitTest, APreviewShowsTheMappingAndWritesNothing) {
  ASSERT_TRUE(run({.manifest = "m.toml"}));
  const std::string& text = output_.text();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text has this prefix.
  EXPECT_EQ(
      text.rfind("Source authority mapping preview (no files changed).\n\n[project]\nname = \"demo\"\n", 0),
      0u)
      << text;
  EXPECT_TRUE(text.ends_with("\nUse init --accept with this mapping to initialize.\n")) << text;
  EXPECT_FALSE(exists(".kiv"));

  const Json preview = run_json({.manifest = "m.toml"});
  EXPECT_EQ(preview.at("status"), "preview");
  EXPECT_EQ(preview.at("requires_accept"), true);
  EXPECT_EQ(preview.at("configuration_exists"), false);
  EXPECT_EQ(preview.at("candidates"), Json::array());
  EXPECT_EQ(preview.at("authority_mapping").at("project").at("name"), "demo");
  // The first planned write must carry the same text as manifest_toml, so what is shown for review
  // is what the plan would write.
  EXPECT_EQ(preview.at("preview").at("writes")[0].at("after_text"), preview.at("manifest_toml"));
  // The line that accepts exactly this plan.
  EXPECT_EQ(preview.at("accept_command"), "kiv --project " + root_.string() +
                                              " init --manifest m.toml --accept --expected-preview " +
                                              preview.at("preview").at("fingerprint").get<std::string>());
  EXPECT_FALSE(exists(".kiv"));
}

// Accepts three times: with a previewed fingerprint, with the same mapping named again, and with
// no manifest named. Both files are read after the first accept and compared whole after the
// others, so any rewrite shows.
TEST_F(SourceInitTest, AcceptingInitializesAndASecondAcceptChangesNothing) {
  const Json result = run_json({.manifest = "m.toml", .accept = true, .expected_preview = fingerprint()});
  EXPECT_EQ(result.at("initialized"), true);
  EXPECT_EQ(result.at("configuration_created"), true);
  EXPECT_EQ(result.at("manifest"), (root_ / ".kiv/project.toml").string());
  EXPECT_EQ(result.at("authority_mapping").size(), 1u);
  EXPECT_EQ(result.at("index").at("ok"), true);
  // A plan alone, as the project's own diagnosis sees it after indexing.
  const Json& organization = result.at("organization");
  EXPECT_EQ(organization.at("state"), "needs_organization");
  // Equal revisions tie the diagnosis to the index this accept has just built, not to an earlier
  // state.
  EXPECT_EQ(organization.at("project_revision"), result.at("index").at("project_revision"));
  std::vector<std::string> codes;
  for (const Json& gap : organization.at("gaps")) codes.push_back(gap.at("code"));
  // Compared as a vector, so the order of the gaps is checked as well as their presence.
  EXPECT_EQ(codes, (std::vector<std::string>{"rules_source_missing", "goal_missing", "ledger_missing"}));
  EXPECT_EQ(result.at("next_action"), runtime::organization::texts::kNextNeedsOrganization);
  EXPECT_EQ(organization.at("next_action"), result.at("next_action"));
  EXPECT_TRUE(exists(".kiv/state.db"));
  const std::string manifest = read(".kiv/project.toml");
  const std::string ignore = read(".gitignore");
  // The block brings its own leading empty line, so the file begins with one when nothing stood
  // before it.
  EXPECT_EQ(ignore.rfind("\n# KIV local runtime state\n.kiv/state.db\n", 0), 0u);
  EXPECT_EQ(manifest.rfind("[project]\nname = \"demo\"\n", 0), 0u) << manifest;

  // Again, with the manifest now current: same mapping, nothing rewritten.
  ASSERT_TRUE(run({.manifest = "m.toml", .accept = true}));
  EXPECT_EQ(output_.text().rfind("Initialized demo using " + (root_ / ".kiv/project.toml").string() +
                                     "\nOperation ok: true; projection complete: true\n",
                                 0),
            0u)
      << output_.text();
  // The scan, then the organization's text and one more line end.
  const size_t report = output_.text().find(
      "\nProject organization: NeedsOrganization\n"
      "Business execution ready: false\n"
      "Next: " +
      std::string(runtime::organization::texts::kNextNeedsOrganization) +
      "\n- rules_source_missing [project]: ");
  EXPECT_NE(report, std::string::npos) << output_.text();
  EXPECT_TRUE(output_.text().ends_with(std::string(runtime::organization::texts::kSemanticReview) + "\n\n"))
      << output_.text();
  EXPECT_EQ(read(".kiv/project.toml"), manifest);
  EXPECT_EQ(read(".gitignore"), ignore);
  // Naming no manifest falls back on the project.toml already in place, so this accept has nothing
  // to create.
  const Json again = run_json({.accept = true});
  EXPECT_EQ(again.at("configuration_created"), false);
  EXPECT_EQ(read(".kiv/project.toml"), manifest);
  EXPECT_EQ(read(".gitignore"), ignore);

  // Another mapping beside the manifest is refused, previewed or accepted.
  write("other.toml", std::string(runtime::testing::kPlanManifest) +
                          "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\n"
                          "path = \"PLAN.md\"\nadapter = \"markdown-heading-v1\"\n");
  // Both modes are tried because the conflict lies in the mapping, not in the write: with accept
  // false the run already fails instead of showing a plan.
  for (bool accept : {false, true}) {
    auto refused = run({.manifest = "other.toml", .accept = accept});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "source fingerprint conflict: project.toml already exists with another mapping; initialization "
              "never overwrites it");
  }
  EXPECT_EQ(read(".kiv/project.toml"), manifest);
}

// A project initialised by an earlier release, whose block lacks the restore
// and workspace state entries: a later accept appends just those, the old bytes
// stay as they were, and Git then leaves every runtime file out of its status.
TEST_F(SourceInitTest, ALaterAcceptBringsAnEarlierIgnoreBlockUpToDate) {
  // Initialising first makes manifest and store agree, so only the ignore file is behind once the
  // older text is written over it.
  ASSERT_TRUE(run({.manifest = "m.toml", .accept = true, .expected_preview = fingerprint()}));
  // One entry of the project's own, target/, then the heading and eight runtime entries. Since the
  // heading is already there, finding it is not enough: the accept has to look for each entry.
  const std::string earlier =
      "target/\n\n# KIV local runtime state\n.kiv/state.db\n.kiv/state.db-*\n.kiv/artifacts/\n"
      ".kiv/mutations/\n.kiv/cache/\n.kiv/clients/\n.kiv/executions/\n.kiv/workspace-credentials.json\n";
  write(".gitignore", earlier);
  ASSERT_TRUE(run({.accept = true}));
  // The five absent entries arrive at the end under a second copy of the heading; the earlier
  // block is not reopened to merge them.
  EXPECT_EQ(read(".gitignore"), earlier +
                                    "\n# KIV local runtime state\n.kiv/restores/\n.kiv/workspace.json\n"
                                    ".kiv/workspace.json.lock\n.*.kiv-tmp\n.kiv-write-*.tmp\n");

  // The last three paths rely on patterns without a slash, which Git applies at every depth. So
  // .*.kiv-tmp in the root file covers notes/.a.md.0123abcd.4242.1.kiv-tmp, and .kiv-write-*.tmp
  // covers the one under docs/.
  const std::vector<std::string> runtime_files = {
      ".kiv/restores/01J0000000000000000000000R/rollback/state.db",
      ".kiv/restores/01J0000000000000000000000R/candidate.db",
      ".kiv/restores/01J0000000000000000000000R/receipt.json",
      ".kiv/workspace.json",
      ".kiv/workspace.json.lock",
      ".kiv/workspace-credentials.json",
      // What a killed workspace exchange and a killed source writer stage beside their targets.
      "notes/.a.md.0123abcd.4242.1.kiv-tmp",
      ".kiv-write-01J0000000000000000000000W.plan.tmp",
      "docs/.kiv-write-01J0000000000000000000000W.goals.tmp",
  };
  for (const std::string& path : runtime_files) write(path, "x");
  // Runs git with -C on the project root, so the test's working directory does not matter. A
  // failure is reported with git's stderr, or with the launch error if it could not be run, in
  // which case the result is an empty string.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root_.native()});
    auto ran = platform::run_captured(args, {});
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().display());
    return ran ? ran->stdout_bytes : std::string();
  };
  git({"init", "-q"});
  // By default Git folds a wholly untracked directory into one line, and a runtime file under
  // .kiv/ would go unseen. Listing every file makes the searches below meaningful.
  const std::string status = git({"status", "--porcelain", "--untracked-files=all"});
  for (const std::string& path : runtime_files) EXPECT_EQ(status.find(path), std::string::npos) << path;
  // Guards the other side: ignoring .kiv/ as a whole, or an empty status, would pass the loop
  // above but would also hide the manifest.
  EXPECT_NE(status.find("?? .kiv/project.toml"), std::string::npos) << status;
}

// Each case spoils a project in one way, then tries the preview and the accept. The listing taken
// before both must still hold after the refusal.
TEST_F(SourceInitTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table capture nothing and reach the project
    // through the fixture they are given.
    void (*prepare)(SourceInitTest&);
    // Set only for the fingerprint mismatch. A preview does not take part in that comparison, so
    // the preview half is skipped for this case.
    std::optional<std::string> expected;
    std::string error;
    // Copies error, which is declared earlier and therefore already initialised. Only the missing
    // source gives a wording of its own.
    std::string preview = error;  // what the preview says of it
  };
  const std::vector<Case> cases = {
      {"a store without a manifest", [](SourceInitTest& t) { t.write(".kiv/state.db", ""); }, std::nullopt,
       "source fingerprint conflict: database exists without project.toml; restore its matching manifest "
       "before "
       "initializing"},
      {"a linked ignore file",
       [](SourceInitTest& t) {
         // Appending through this link would alter PLAN.md, a source, so the link itself is the
         // reason for the refusal.
         std::filesystem::create_symlink(t.root_ / "PLAN.md", t.root_ / ".gitignore");
       },
       std::nullopt, "rule violation: initialization cannot append to a symlinked .gitignore"},
      {"another preview", [](SourceInitTest&) {}, "sha256:" + std::string(64, '0'),
       "source fingerprint conflict: intake preview changed; refresh and review source/configuration/ignore "
       "effects before accepting"},
      {"a missing source", [](SourceInitTest& t) { std::filesystem::remove(t.root_ / "PLAN.md"); },
       std::nullopt,
       "source preflight rejected this mapping (no source is stale); fix each source issue, then apply "
       "again",
       "source preflight rejected this mapping for the source issues below"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_project(c.name);
    c.prepare(*this);
    // Taken after prepare, so the damage counts as part of the starting state.
    const auto before = entries();
    // The preview of the same mapping says so in the accept's words (a source refusal without the clause
    // that answers its code, which the preview does not show) and offers no accept line, or cannot be made
    // for the same reason.
    if (!c.expected) {
      if (auto shown = run({.manifest = "m.toml"}); !shown) {
        EXPECT_EQ(shown.error().display(), c.error);
      } else {
        EXPECT_NE(output_.text().find("\nNot yet: init --accept is refused: " + c.preview + "\n"),
                  std::string::npos)
            << output_.text();
        EXPECT_TRUE(run_json({.manifest = "m.toml"}).at("accept_command").is_null());
      }
    }
    auto refused = run({.manifest = "m.toml", .accept = true, .expected_preview = c.expected});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
    // An error must come before any rendering; a partly printed report would show here.
    EXPECT_EQ(output_.text(), "");
    EXPECT_EQ(entries(), before);
  }
}

// Two goal documents and the plan give three candidates, and the second goal makes its domain
// ambiguous. Removing it turns the same accept from a refusal into a success.
TEST_F(SourceInitTest, WithoutAManifestTheCandidatesPropose) {
  write("GOALS.md", "# Goal {#g}\nA.\n");
  write("docs/GOALS.md", "# Goal {#h}\nB.\n");
  // Ambiguity is not an error for a preview, which asks for a manifest instead; only the accept
  // below is refused.
  ASSERT_TRUE(run({}));
  EXPECT_TRUE(output_.text().ends_with("\nSupply an explicit --manifest, then use --accept.\n"))
      << output_.text();
  const Json preview = run_json({});
  // With two answers for goal no mapping is settled, so the plan, the manifest text and the
  // mapping are all null, while the candidates are still listed.
  EXPECT_TRUE(preview.at("preview").is_null());
  EXPECT_TRUE(preview.at("manifest_toml").is_null());
  EXPECT_TRUE(preview.at("authority_mapping").is_null());
  EXPECT_EQ(preview.at("ambiguous_domains"), Json::array({"goal"}));
  EXPECT_EQ(preview.at("candidates").size(), 3u);
  auto refused = run({.accept = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid input: multiple authority candidates for goal; supply an explicit --manifest");
  EXPECT_FALSE(exists(".kiv"));

  // One goal and one plan remain, a single candidate for each domain, hence the two mapped entries
  // below.
  std::filesystem::remove(root_ / "docs/GOALS.md");
  const Json result = run_json({.accept = true});
  EXPECT_EQ(result.at("authority_mapping").size(), 2u);
  EXPECT_TRUE(read(".kiv/project.toml").find("name = \"demo\"") != std::string::npos);
}

TEST_F(SourceInitTest, InitRoutesManifestRunsAndRefusesMapsBesideAManifest) {
  // The frame is built on output_, so the buffer is emptied by assigning to it in place and the
  // same frame serves all the calls.
  GlobalOptions globals{.project = root_.string(), .json = true};
  Frame frame{globals, output_};
  ASSERT_TRUE(run_init(frame, {.manifest = "m.toml", .accept = true}, kInitialize));
  output_ = CapturedOutput{};
  // The call above has just created the manifest, and from then on mappings are changed there, so
  // field maps on the command line are refused.
  auto maps = run_init(frame, {.field_map = {"title=x"}}, kInitialize);
  ASSERT_FALSE(maps);
  EXPECT_EQ(
      maps.error().display(),
      "invalid input: project already has a manifest; edit its source options and run source reindex to "
      "update mappings");
  // An accept without maps is still let through beside the manifest and reports that it created
  // nothing.
  ASSERT_TRUE(run_init(frame, {.accept = true}, kInitialize));
  EXPECT_NE(output_.text().find("\"configuration_created\": false"), std::string::npos);
  // A goal asks for the intake, which previews beside the manifest.
  output_ = CapturedOutput{};
  ASSERT_TRUE(run_init(frame, {.goal = "g"}, kInitialize));
  EXPECT_NE(output_.text().find("\"status\": \"preview\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli::onboarding
