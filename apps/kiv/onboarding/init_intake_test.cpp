/*
 * Runs kiv init in process on a scratch project and checks its intake: previews, draft files,
 * mapping options, content findings and acceptance. Every test goes through one helper that calls
 * run_init with the real Init handler and captures what it prints; a second helper parses that
 * output as JSON. Drafts lie beside the project and are edited as text to make refused variants.
 * Steps within a test are ordered, because later runs see the files earlier ones left and replace
 * the captured output. Previews and refusals must leave the project without a .kiv folder unless
 * the test put one there or accepted first.
 */
#include "runtime/onboarding/init_intake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"
#include "core/ulid.hpp"
#include "kiv/onboarding/init_command.hpp"
#include "kiv/testing/captured_output.hpp"
#include "kiv/testing/command_line.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/testing/onboarding_project.hpp"

namespace kiv::cli::onboarding {

using runtime::onboarding::compact_gap_entries;
using runtime::onboarding::kAmbiguousPreviewNextAction;
using runtime::onboarding::kDiagnosticNextAction;
using runtime::onboarding::kIntakePreviewNextAction;
using runtime::onboarding::kNonSourceFindingNextAction;
using runtime::onboarding::kRefusedPreviewNextAction;
using runtime::onboarding::kSourceCredentialNextAction;
using runtime::onboarding::kSourceFindingsPreviewNextAction;
namespace {

using cli::testing::CapturedOutput;
using core::Json;

class InitIntakeTest : public runtime::testing::OnboardingProject {
 protected:
  // The base has to build the project before m.toml can be taken out of it; removing a file that
  // is not there is no error, so this holds even if the base writes none.
  void SetUp() override {
    OnboardingProject::SetUp();
    std::filesystem::remove(root_ / "m.toml");
  }
  core::Status run(const InitInput& input, bool json = false) {
    // A fresh capture for each run means output_ holds the last run alone. A check on printed text
    // must therefore come before the next run or preview.
    output_ = CapturedOutput{};
    // An intake preview prints JSON whatever this flag says, so preview() can parse its output
    // with the default false. An acceptance prints prose unless json is true.
    GlobalOptions globals{.project = root_.string(), .json = json};
    Frame frame{globals, output_};
    return run_init(frame, input, runtime::operations::handler_of<runtime::operations::Operation::Init>);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On a failed parse it
  // records the failure and returns a null value, so the caller goes on with no document to look
  // into.
  Json preview(const InitInput& input) {
    auto done = run(input);
    EXPECT_TRUE(done) << done.error().display();
    auto value = core::json::parse(output_.text());
    EXPECT_TRUE(value) << output_.text();
    return value ? *value : Json();
  }
  // Draft files lie beside the project: inside it they would change its inventory.
  std::string outside(const std::string& name) const { return (dir_.path() / name).string(); }
  // Reads the bytes unchanged, without newline translation. A file that cannot be opened gives an
  // empty string, not an error.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the run that follows reads the whole file.
  static void spill(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps order and repeats, so the comparisons below fix the sequence of the gaps as well as
  // which ones occur.
  static std::vector<std::string> gap_codes(const Json& gaps) {
    std::vector<std::string> codes;
    for (const Json& gap : gaps) codes.push_back(gap.at("code"));
    return codes;
  }
  CapturedOutput output_;
};

TEST_F(InitIntakeTest, APreviewPrintsJsonAndWritesNothing) {
  const Json shown = preview({});
  EXPECT_EQ(shown.at("status"), "preview");
  EXPECT_EQ(shown.at("requires_accept"), true);
  EXPECT_EQ(shown.at("next_action"), kIntakePreviewNextAction);
  EXPECT_EQ(shown.at("draft").at("gaps").size(), 2u);
  EXPECT_EQ(shown.at("organization").at("context_profile"), "minimal");
  EXPECT_EQ(shown.at("authority_mapping").at("sources").size(), 3u);
  const Json& writes = shown.at("preview").at("writes");
  std::vector<std::string> paths;
  for (const Json& w : writes) paths.push_back(w.at("path"));
  // The order is part of the expectation: the configuration, the ignore file, then the four intake
  // files in byte order, where the capital G of GOALS.md comes before the lower-case names.
  EXPECT_EQ(paths, (std::vector<std::string>{".kiv/project.toml", ".gitignore", ".kiv/intake/GOALS.md",
                                             ".kiv/intake/inventory.json", ".kiv/intake/project.toml",
                                             ".kiv/intake/work-ledger.yaml"}));
  // The plan lists six writes, yet none has been made: a preview describes the files and leaves
  // the folder as it was.
  EXPECT_FALSE(exists(".kiv"));
  // The same directory gives the same plan.
  EXPECT_EQ(preview({}).at("preview").at("fingerprint"), shown.at("preview").at("fingerprint"));
  // Above the plan, the line that accepts exactly it.
  const std::string fingerprint = shown.at("preview").at("fingerprint");
  EXPECT_EQ(shown.at("accept_command"),
            "kiv --project " + root_.string() + " init --accept --expected-preview " + fingerprint);
  EXPECT_TRUE(output_.text().starts_with("{\n  \"accept_command\": ")) << output_.text().substr(0, 200);

  // The onboarding report: the areas the intake generates are missing, the
  // generated documents are the proposed sources.
  const Json& organization = shown.at("organization");
  EXPECT_EQ(organization.at("state"), "not_initialized");
  EXPECT_EQ(gap_codes(organization.at("gaps")),
            (std::vector<std::string>{"not_initialized", "goal_missing", "ledger_missing"}));
  std::vector<bool> proposed;
  for (const Json& row : organization.at("sources")) proposed.push_back(row.at("proposed"));
  EXPECT_EQ(proposed, (std::vector<bool>{false, true, true}));
  // The preflight's diagnosis of the indexed intake: an organizing task and a
  // placeholder goal are no business work yet.
  const Json& semantic = shown.at("preview").at("semantic");
  EXPECT_EQ(semantic.at("organization_state"), "needs_organization");
  EXPECT_EQ(semantic.at("can_execute"), false);
  EXPECT_EQ(gap_codes(semantic.at("gaps")),
            (std::vector<std::string>{"goal_unconfirmed", "work_goal_missing", "intake_work_only",
                                      "work_goal_missing", "dependency_not_completed"}));
  // The total counts entries, not distinct codes: work_goal_missing stands twice in the list
  // above, and both count toward the 5.
  EXPECT_EQ(semantic.at("gap_total"), 5);
  EXPECT_EQ(semantic.at("executable_work"), Json::array());
}

TEST_F(InitIntakeTest, ADraftIsWrittenOnceAndReadBackOnlyForTheSameDirectory) {
  const std::string draft = outside("d.json");
  ASSERT_TRUE(run({.write_draft = draft}));
  const std::string written = slurp(draft);
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 1,") && written.ends_with("}"));
  // A draft path is never written over: the second run fails as an Io error and the bytes stay the
  // same, so edits made to a draft cannot be lost by repeating the command.
  auto again = run({.write_draft = draft});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(slurp(draft), written);

  EXPECT_EQ(preview({.from_draft = draft}).at("draft").at("inventory_fingerprint"),
            core::json::parse(written)->at("inventory_fingerprint"));
  // The draft names the folder it describes as ".", never its path; one an earlier release wrote names the
  // canonical root and is read the same, one naming another folder is not.
  EXPECT_EQ(written.find(root_.string()), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 1,\n  \"project_root\": \".\",")) << written;
  // Makes a variant of the draft with another project root, working on a copy so that written
  // stays usable for the later cases. Going through Json quotes and escapes the path, which keeps
  // the text valid JSON for any folder name.
  const auto rooted = [&](const std::string& name, const std::string& at) {
    const std::string portable = "\"project_root\": \".\"";
    std::string text = written;
    text.replace(text.find(portable), portable.size(), "\"project_root\": " + core::json::compact(Json(at)));
    spill(outside(name), text);
    return outside(name);
  };
  EXPECT_EQ(preview({.from_draft = rooted("earlier.json", std::filesystem::canonical(root_).string())})
                .at("status"),
            "preview");
  EXPECT_EQ(run({.from_draft = rooted("elsewhere.json", "/elsewhere")}).error().kind,
            core::ErrorKind::SourceConflict);

  std::string extra = written;
  // Offset 1 is just after the opening brace, so the text stays well-formed JSON with one extra
  // member in front. The refusal is thus about the unknown member, not about syntax.
  extra.insert(1, "\n  \"note\": 1,");
  spill(outside("extra.json"), extra);
  auto refused = run({.from_draft = outside("extra.json")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: invalid intake draft JSON");

  std::string version = written;
  // The 19 characters replaced are the quoted name (16), the colon, the space and the digit 1. A
  // draft of another schema version gets the same answer as one of another directory.
  version.replace(version.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  spill(outside("v2.json"), version);
  const std::string mismatch =
      "source fingerprint conflict: project inventory changed or draft belongs to another directory; "
      "regenerate and "
      "review the intake draft";
  EXPECT_EQ(run({.from_draft = outside("v2.json")}).error().display(), mismatch);

  // This edit comes last because it makes the project differ from the inventory in every draft
  // above. The untouched draft, which was read back without trouble earlier, is now refused too.
  write("PLAN.md", "# Plan {#plan}\nShip it later.\n");
  EXPECT_EQ(run({.from_draft = draft}).error().display(), mismatch);
  EXPECT_FALSE(exists(".kiv"));
}

TEST_F(InitIntakeTest, MappingOptionsNeedOnePrimaryLedgerAndKeyValueEntries) {
  // One ledger file in the project gives the mapping options a single target; without exactly one
  // they are refused, as the end of this test shows.
  write("tasks.md", "# Tasks\n\n- [ ] one\n");
  // Blanks around both key and value are dropped: the entry " done = completed " becomes done
  // mapped to completed.
  const Json mapped = preview({.status_map = {"pending=planned", " done = completed "}});
  const Json& ledger = mapped.at("draft").at("authority_mapping").at("sources")[1];
  EXPECT_EQ(ledger.at("path"), "tasks.md");
  EXPECT_EQ(ledger.at("options").at("status_map"), (Json{{"done", "completed"}, {"pending", "planned"}}));
  EXPECT_EQ(mapped.at("draft").at("observations").back(),
            "Explicit ledger field/status mappings interpret source values without rewriting the original "
            "documents.");

  struct Case {
    InitInput input;
    std::string_view error;
  };
  // The entry "title= " has an equals sign, but its value is blank once trimmed, so it counts as
  // malformed. In the last case the keys "a" and "a " are the same after trimming, so the second
  // is a duplicate although the raw texts differ.
  const Case cases[] = {
      {{.status_map = {"pending"}}, "invalid input: status_map entries must use KEY=VALUE"},
      {{.field_map = {"title= "}}, "invalid input: field_map entries must use KEY=VALUE"},
      {{.status_map = {"a=planned", "a =ready"}}, "source fingerprint conflict: duplicate status_map entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.input).error().display(), c.error);
  std::filesystem::remove(root_ / "tasks.md");
  write("a/ledger.md", "# L\n");
  write("b/todo.md", "# T\n");
  EXPECT_EQ(run({.status_map = {"a=b"}}).error().display(),
            "invalid input: mapping flags require exactly one primary ledger; resolve the draft or supply a "
            "manifest");
}

// Refused content no longer stops the preview: each file is named with the
// line and category of its first finding and what to do about it, and only a
// proposed source holds up the accept.
TEST_F(InitIntakeTest, ContentFindingsAreNamedInThePreview) {
  write("docs/notes.md", "# Notes\n\ntoken: hunter2\n");
  const Json clean = preview({.write_draft = outside("clean.json")});
  EXPECT_EQ(clean.at("next_action"), kIntakePreviewNextAction);
  // The draft it wrote is what its accept reads back.
  EXPECT_TRUE(clean.at("accept_command")
                  .get<std::string>()
                  .ends_with(" init --from-draft " + outside("clean.json") + " --accept --expected-preview " +
                             clean.at("preview").at("fingerprint").get<std::string>()));
  ASSERT_EQ(clean.at("content_findings").size(), 1u);
  EXPECT_EQ(clean.at("content_findings")[0], (Json{{"category", "labelled_value"},
                                                   {"column", 1},
                                                   {"line", 3},
                                                   {"next_action", kNonSourceFindingNextAction},
                                                   {"path", "docs/notes.md"},
                                                   {"source", false}}));
  EXPECT_TRUE(clean.at("preview").at("can_apply").get<bool>());

  write("README.md", "# Read me\n\npassword = hunter2\n");
  // A new draft name is needed, since clean.json exists by now and a draft is not written over.
  const std::string draft = outside("d.json");
  const Json shown = preview({.write_draft = draft});
  // A plan that cannot apply offers no accept.
  EXPECT_TRUE(shown.at("accept_command").is_null());
  const Json& findings = shown.at("content_findings");
  // The finding in docs/notes.md is still there, so README.md makes it two, and README.md is
  // listed first.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].at("path"), "README.md");
  EXPECT_EQ(findings[0].at("line"), 3);
  EXPECT_EQ(findings[0].at("source"), true);
  const std::string repair = findings[0].at("next_action");
  EXPECT_NE(repair.find("kiv intake review --source README.md"), std::string::npos) << repair;
  EXPECT_TRUE(shown.at("next_action").get<std::string>().starts_with(kSourceFindingsPreviewNextAction));
  EXPECT_FALSE(shown.at("preview").at("can_apply").get<bool>());
  // The refused files are listed by size only, and no text of them is kept.
  for (const Json& fact : shown.at("draft").at("inventory")) {
    if (fact.at("path") == "README.md" || fact.at("path") == "docs/notes.md") {
      EXPECT_TRUE(fact.at("sha256").is_null()) << fact;
    }
  }
  // Both places the preview writes to are searched, the printed output and the draft file. This
  // has to happen before the next preview replaces the captured output.
  EXPECT_EQ(output_.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(slurp(draft).find("hunter2"), std::string::npos);

  // A credential in a proposed source cannot be cleared by review.
  write("README.md", "# Read me\n\nclone postgres://app:hunter2@db/app\n");
  const Json credential = preview({});
  EXPECT_EQ(credential.at("content_findings")[0].at("next_action"),
            fmt::format(kSourceCredentialNextAction, "README.md"));

  // The same content that a preview merely reports stops an acceptance at the preflight, before
  // anything is written under .kiv.
  auto refused = run({.accept = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::IntakePreflightRejected) << refused.error().display();
  EXPECT_FALSE(exists(".kiv"));
}

// A candidate the walk does not list (a link into a hidden folder) is still screened when detection
// reads it; that refusal leaves only the diagnostic behind.
TEST_F(InitIntakeTest, ContentNeedingReviewOutsideTheWalkLeavesOnlyADiagnostic) {
  write(".private/ledger.yaml", "work_items: []\npassword: hunter2\n");
  // The link target is relative, so it is resolved from the folder holding the link, which is the
  // project root, and not from the directory the test runs in.
  std::filesystem::create_symlink(".private/ledger.yaml", root_ / "work-ledger.yaml");
  auto refused = run({.write_draft = outside("diag.json")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SensitiveSource) << refused.error().display();
  // The path given for the draft receives the diagnostic instead: it names the rule and the next
  // action, but not the refused value.
  const std::string text = slurp(outside("diag.json"));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto diagnostic = core::json::parse(text);
  ASSERT_TRUE(diagnostic) << text;
  EXPECT_EQ(diagnostic->at("status"), "content_review_required");
  EXPECT_EQ(diagnostic->at("schema_version"), 1);
  EXPECT_EQ(diagnostic->at("next_action"), kDiagnosticNextAction);
  EXPECT_EQ(diagnostic->at("diagnostic").at("details").at("rule"), "source.public_content");
  // Checked before the next run, which would replace the capture. That run asks for no draft, and
  // is refused as well.
  EXPECT_TRUE(output_.text().empty());
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(exists(".kiv"));
}

TEST_F(InitIntakeTest, AnEditedDraftMayNameOnlyPathsInsideTheProject) {
  const std::string draft = outside("d.json");
  ASSERT_TRUE(run({.write_draft = draft}));
  const std::string written = slurp(draft);
  // The key runs up to the opening quote of its value, and each replacement ends the same way.
  // Only the path of the generated file changes, and the edited draft stays valid JSON.
  const std::string key = "\".kiv/intake/GOALS.md\": \"";
  // The three paths leave the project in different ways: an absolute path, a leading parent step,
  // and one that starts inside. In the last, .kiv/.. is back at the root and the second .. goes
  // above it, so looking at the first component would not be enough.
  for (std::string_view replacement :
       {"\"/etc/hostname\": \"", "\"../secret.md\": \"", "\".kiv/../../x.md\": \""}) {
    std::string edited = written;
    edited.replace(edited.find(key), key.size(), replacement);
    spill(outside("edited.json"), edited);
    auto refused = run({.from_draft = outside("edited.json")});
    ASSERT_FALSE(refused) << replacement;
    EXPECT_EQ(refused.error().display(),
              "rule violation: draft generated files must stay within the project");
    EXPECT_TRUE(output_.text().empty());
  }
  // Inside the project it is previewed, and refused only when accepted.
  std::string notes = written;
  // Adds a further generated file ahead of GOALS.md and leaves the others in place. Its path lies
  // inside the project, so the preview passes, but an acceptance may create just its own four
  // files.
  notes.insert(notes.find(key), "\".kiv/intake/NOTES.md\": \"notes\",\n    ");
  spill(outside("notes.json"), notes);
  EXPECT_EQ(preview({.from_draft = outside("notes.json")}).at("status"), "preview");
  EXPECT_EQ(run({.accept = true, .from_draft = outside("notes.json")}).error().display(),
            "rule violation: draft may create only the four owned intake source files");
  EXPECT_FALSE(exists(".kiv"));
}

TEST_F(InitIntakeTest, AcceptingStagesTheIntakeAndInitializesFromIt) {
  // Two goal documents are two candidates for the same authority, and acceptance does not choose
  // between them. Both are removed again below so that the rest of the test has an unambiguous
  // mapping.
  write("GOALS.md", "# Goal\n");
  write("docs/GOALS.md", "# Other goal\n");
  EXPECT_EQ(run({.accept = true}).error().display(),
            "source fingerprint conflict: multiple authority candidates; supply an explicit manifest or "
            "resolve the "
            "reviewed draft mapping");
  EXPECT_FALSE(exists(".kiv"));
  std::filesystem::remove_all(root_ / "docs");
  std::filesystem::remove(root_ / "GOALS.md");

  const Json planned = preview({}).at("preview");
  const std::string fingerprint = planned.at("fingerprint");
  // The value has the form of a fingerprint but is not this plan's. The refusal changes nothing,
  // which is why the right fingerprint is still accepted right after it.
  EXPECT_EQ(
      run({.accept = true, .expected_preview = "sha256:" + std::string(64, '0')}).error().display(),
      "source fingerprint conflict: intake preview changed; refresh and review source/configuration/ignore "
      "effects before accepting");
  // Needs json set to true: an acceptance otherwise prints prose, which the parse below could not
  // read.
  auto accepted = run({.accept = true, .expected_preview = fingerprint}, true);
  ASSERT_TRUE(accepted) << accepted.error().display() << output_.text();
  // The project's diagnosis after indexing is the one its preview foresaw.
  const Json result = *core::json::parse(output_.text());
  const Json& organization = result.at("organization");
  EXPECT_EQ(organization.at("state"), planned.at("semantic").at("organization_state"));
  // The report's gaps are first brought into the compact form the plan carries; compared directly,
  // the two would differ in shape even when they agree.
  EXPECT_EQ(compact_gap_entries(organization.at("gaps")), planned.at("semantic").at("gaps"));
  EXPECT_EQ(result.at("next_action"), organization.at("next_action"));
  for (auto file : {".kiv/project.toml", ".kiv/state.db", ".kiv/intake/GOALS.md",
                    ".kiv/intake/work-ledger.yaml", ".kiv/intake/inventory.json", ".kiv/intake/project.toml"})
    EXPECT_TRUE(exists(file)) << file;
  // The active configuration is a byte-for-byte copy of the one kept with the intake.
  EXPECT_EQ(read(".kiv/project.toml"), read(".kiv/intake/project.toml"));
  // The hyphen matters: a staging folder begins with "intake-", while the finished folder is plain
  // "intake" and must stay.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / ".kiv"))
    EXPECT_FALSE(entry.path().filename().native().starts_with("intake-")) << entry.path();
  EXPECT_TRUE(read(".gitignore").starts_with("\n# KIV local runtime state\n.kiv/state.db\n"));
  EXPECT_EQ(run({.accept = true, .goal = "g"}).error().display(),
            "source fingerprint conflict: intake files already exist; preserve them and use their explicit "
            "manifest");
}

// A preview says what refuses its accept, in the accept's own words, and offers no accept line then.
TEST_F(InitIntakeTest, APreviewSaysWhatRefusesItsAccept) {
  write("GOALS.md", "# Goal\n");
  write("docs/GOALS.md", "# Other goal\n");
  const Json ambiguous = preview({});
  EXPECT_TRUE(ambiguous.at("accept_command").is_null());
  // The advice on the ambiguity is put before the usual next action and does not replace it.
  EXPECT_EQ(ambiguous.at("next_action"),
            std::string(kAmbiguousPreviewNextAction) + std::string(kIntakePreviewNextAction));
  std::filesystem::remove_all(root_ / "docs");
  std::filesystem::remove(root_ / "GOALS.md");

  ASSERT_TRUE(run({.accept = true}));
  const Json again = preview({.goal = "g"});
  // The expected text is taken from a real refused acceptance, so the preview is held to the same
  // wording. Calling run directly also leaves again intact, as that is a parsed copy and not the
  // captured output.
  const std::string refusal = run({.accept = true, .goal = "g"}).error().display();
  EXPECT_EQ(refusal,
            "source fingerprint conflict: intake files already exist; preserve them and use their explicit "
            "manifest");
  EXPECT_TRUE(again.at("accept_command").is_null());
  EXPECT_EQ(again.at("next_action"),
            fmt::format(kRefusedPreviewNextAction, refusal) + std::string(kIntakePreviewNextAction));
}

// An acceptance killed while it wrote its staging folder leaves it, a file
// half written in it; the acceptance that takes the intake up removes every
// such folder, and leaves a folder of another name alone.
TEST_F(InitIntakeTest, TheAcceptThatTakesTheIntakeUpRemovesStoppedStagings) {
  // A real ULID after the prefix makes the folder look like a staging of the command itself; the
  // temporary file inside stands for one whose writing was cut off.
  const std::string stopped = "intake-" + core::ulid::generate_now();
  write(".kiv/" + stopped + "/GOALS.md", "# Goal\n");
  write(".kiv/" + stopped + "/.PLAN.md." + core::ulid::generate_now() + ".tmp", "# Pl");
  // Shares the prefix "intake-", but "notes" is no ULID. Removing folders by prefix alone would
  // delete this one, which belongs to the user.
  write(".kiv/intake-notes/keep.md", "mine\n");
  // The preview is taken with the leftovers in place and its fingerprint still holds for the
  // acceptance that clears them away.
  const std::string fingerprint = preview({}).at("preview").at("fingerprint");
  auto accepted = run({.accept = true, .expected_preview = fingerprint});
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_FALSE(exists(".kiv/" + stopped));
  EXPECT_EQ(read(".kiv/intake-notes/keep.md"), "mine\n");
  EXPECT_TRUE(exists(".kiv/intake/GOALS.md"));
}

// Lines the grammar accepts, run through the handler in a scratch project.
TEST_F(InitIntakeTest, AcceptedCommandLinesReachTheIntake) {
  const std::string draft = outside("d");
  ASSERT_TRUE(run({.write_draft = draft}));
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string_view> error;  // absent: a preview
  };
  // The values "x" and "p" are malformed or wrong, yet the grammar takes them as plain words; it
  // is the handler that refuses them. The draft written above must exist for the third line, whose
  // refusal concerns the fingerprint.
  const Case cases[] = {
      {{"init"}, std::nullopt},
      {{"init", "--write-draft", outside("d2"), "--goal", "g", "--status-map", "x"},
       "invalid input: status_map entries must use KEY=VALUE"},
      {{"init", "--from-draft", draft, "--accept", "--expected-preview", "p"},
       "source fingerprint conflict: intake preview changed; refresh and review source/configuration/ignore "
       "effects "
       "before accepting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    // The views point into the strings of the case, which outlive the loop body, so reading the
    // line needs no copies of the words.
    auto line = cli::testing::read_line(read_args<InitInput>,
                                        std::vector<std::string_view>(c.words.begin(), c.words.end()));
    auto done = run(line.record);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().display();
    }
  }
  EXPECT_FALSE(exists(".kiv"));
}

}  // namespace
}  // namespace kiv::cli::onboarding
