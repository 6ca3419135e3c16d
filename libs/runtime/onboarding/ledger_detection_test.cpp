/*
 * Runs `detect_ledgers` on real files written under a project root and compares the resulting
 * drafts. Most behaviour sits in a table whose rows build a project, optionally pass a goal, and
 * either expect an error text or check the draft; one test walks the table. Two further tests
 * cover content refused by the screen and the stability of draft and fingerprint, since they need
 * several runs or the findings output.
 */
#include "runtime/onboarding/ledger_detection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "runtime/testing/intake_project.hpp"

namespace kiv::runtime::onboarding {
namespace {

using testing::IntakeProject;
namespace fs = std::filesystem;

// Held byte for byte. The blank goal case derives its own expectation from this text by swapping
// the provenance.
constexpr std::string_view kPlaceholderGoals =
    "# Project goal {#intake-goal status=draft}\n\nProject purpose and acceptance criteria still need to be "
    "established from existing material; uncertain business intent remains pending.\n\nProvenance: generated "
    "intake "
    "placeholder; not confirmed. Existing implementation progress remains unverified until reviewed against "
    "source "
    "and evidence.\n";

// Keys stand in alphabetical order, not in the order `intake_task` lists them, so a field added
// there belongs at its sorted place here.
constexpr std::string_view kIntakeTaskLedger =
    "work_items:\n"
    "- acceptance:\n"
    "  - Confirm goals, existing implementation, unfinished work, and blockers with source references.\n"
    "  - Mark uncertain progress as unverified and define acceptance criteria for the next executable task.\n"
    "  depends_on: []\n"
    "  id: INTAKE-001\n"
    "  kind: intake\n"
    "  next_action: Run kiv intake inspect and read sources for each gap; add goal references, acceptance "
    "criteria, and next actions, then inspect again.\n"
    "  priority: P0\n"
    "  required: true\n"
    "  status: ready\n"
    "  summary: This is a new intake task; it does not establish whether existing functionality is "
    "implemented or "
    "accepted.\n"
    "  title: Verify project goals, current state, and the next deliverable\n";

// Keeps inventory order, so comparing the result checks the order of the walk as well as its
// contents.
std::vector<std::string> paths_of(const std::vector<FileFact>& files) {
  std::vector<std::string> out;
  for (const FileFact& f : files) out.push_back(f.path);
  return out;
}

// "domain role path adapter" per source, in manifest order.
std::vector<std::string> sources_of(const IntakeDraft& draft) {
  std::vector<std::string> out;
  // A source without a path shows as "-", which keeps four fields in each string.
  for (const auto& s : draft.authority_mapping.sources)
    out.push_back(s.domain + " " + s.role + " " + s.path.value_or("-") + " " + s.adapter);
  return out;
}

// Gives null when the draft holds no generated ledger or its text does not parse.
core::Json ledger_items(const IntakeDraft& draft) {
  auto it = draft.generated_files.find(std::string(kIntakeLedgerPath));
  if (it == draft.generated_files.end()) return nullptr;
  auto value = core::yaml::yaml_to_json(it->second);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. The line after it therefore handles the failed parse itself.
  EXPECT_TRUE(value) << it->second;
  return value ? (*value)["work_items"] : core::Json(nullptr);
}

// `headings(2)` gives "# Step 1" and "# Step 2", each with a short body, so the count equals the
// number of sections.
std::string headings(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "# Step " + std::to_string(i) + "\n\nDo it.\n\n";
  return text;
}

// The pointer leads into the draft's inventory and is valid only as long as the draft; a path that
// is not listed gives null.
const FileFact* fact(const IntakeDraft& draft, std::string_view path) {
  for (const FileFact& f : draft.inventory)
    if (f.path == path) return &f;
  return nullptr;
}

// A row sets either `error` or `check`. The runner never calls `check` on an error row, where it
// is an empty function.
struct Case {
  std::string_view name;
  std::function<void(const IntakeProject&)> build;
  std::optional<std::string> goal;
  std::string_view error;  // the expected message, or empty when detection succeeds
  std::function<void(const IntakeDraft&)> check;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {.name = "walk order, skipped names and hashed extensions",
       .build =
           [](const IntakeProject& p) {
             // Files are written out of order, so the expected listing must come from the walk and
             // not from creation order.
             p.write("b.md", "# B\n");
             p.write("a/z.json", "{}");
             p.write("C.txt", "c");
             // None of these may appear in the inventory; they cover skipped file names, hidden
             // entries and skipped folders.
             for (auto name : {"server.pem", "id.key", "my-secrets.txt", "aws-credentials.json", ".hidden",
                               "node_modules/m.md", ".github/w.md", "build/out.md"})
               p.write(name, "x");
             // Near miss for the skipped names: this one is listed and hashed although
             // "my-secrets.txt" is not.
             p.write("Secrets.md", "public\n");
             p.write("README.MD", "readme\n");
             // Followed links would list b.md and a/z.json a second time under other paths.
             fs::create_symlink(p.root() / "b.md", p.root() / "link.md");
             fs::create_directory_symlink(p.root() / "a", p.root() / "linked");
           },
       .check =
           [](const IntakeDraft& d) {
             // Order is by byte value, so the upper-case names come before "a/z.json" and "b.md".
             EXPECT_EQ(paths_of(d.inventory),
                       (std::vector<std::string>{"C.txt", "README.MD", "Secrets.md", "a/z.json", "b.md"}));
             EXPECT_EQ(fact(d, "b.md")->sha256, core::hash::sha256_hex("# B\n"));
             EXPECT_EQ(fact(d, "b.md")->bytes, 4u);
             EXPECT_TRUE(fact(d, "Secrets.md")->sha256);
             EXPECT_TRUE(fact(d, "a/z.json")->sha256);
             EXPECT_FALSE(fact(d, "README.MD")->sha256);  // the extension test keeps case
             EXPECT_FALSE(fact(d, "C.txt")->sha256);
           }},
      {.name = "a file of 4 MiB is hashed, one byte more is only listed",
       .build =
           [](const IntakeProject& p) {
             // The two sizes sit on either side of the limit, and neither name fits the name
             // table, so hashing alone is under test.
             p.write("notes.md", std::string(kMaxHashedFileBytes, 'a'));
             p.write("big.md", std::string(kMaxHashedFileBytes + 1, 'a'));
           },
       .check =
           [](const IntakeDraft& d) {
             EXPECT_TRUE(fact(d, "notes.md")->sha256);
             EXPECT_FALSE(fact(d, "big.md")->sha256);
             // A file too large to hash still reports its true size, which keeps it visible to the
             // fingerprint.
             EXPECT_EQ(fact(d, "big.md")->bytes, kMaxHashedFileBytes + 1);
           }},
      {.name = "a backslash is a name character",
       .build = [](const IntakeProject& p) { p.write("dir/a\\b.txt", ""); },
       .check =
           [](const IntakeDraft& d) {
             EXPECT_EQ(paths_of(d.inventory), std::vector<std::string>{"dir/a\\b.txt"});
           }},
      {.name = "a folder 12 levels down is listed, a hidden one below it skipped",
       .build =
           [](const IntakeProject& p) {
             p.write("1/2/3/4/5/6/7/8/9/10/11/12/f.txt", "");
             // Entering this folder would be level 13 and raise the depth error of the next case,
             // so success shows that hidden folders are skipped before depth is judged.
             fs::create_directories(p.root() / "1/2/3/4/5/6/7/8/9/10/11/12/.13");
           },
       .check = [](const IntakeDraft& d) { EXPECT_EQ(d.inventory.size(), 1u); }},
      {.name = "an empty folder 13 levels down ends the intake",
       .build =
           [](const IntakeProject& p) { fs::create_directories(p.root() / "1/2/3/4/5/6/7/8/9/10/11/12/13"); },
       .error = "intake directory depth exceeds 12; use an explicit manifest"},
      {.name = "20001 files end the intake",
       .build =
           [](const IntakeProject& p) {
             // The loop includes 20000 itself and so writes 20001 files, one over the limit.
             for (int i = 0; i <= 20000; ++i) p.write("many/" + std::to_string(i), "");
           },
       .error = "intake exceeds 20000 files; use an explicit source manifest"},
      {.name = "an empty project proposes a goal document and a work ledger",
       .build = [](const IntakeProject&) {},
       .check =
           [](const IntakeDraft& d) {
             // Outside Git both facts are null, which fixes the fingerprint.
             EXPECT_EQ(d.inventory_fingerprint,
                       "c465310ebd49994b9fc8787d4a53536802ed9245ace2e0636b760864415a0293");
             // Goal precedes ledger because the gap pass visits the domains in that order; the
             // sources below follow the same order.
             EXPECT_EQ(d.gaps,
                       (std::vector<std::string>{
                           "No authoritative goal source was identified; the proposed intake source needs "
                           "review.",
                           "No authoritative ledger source was identified; the proposed intake source needs "
                           "review."}));
             EXPECT_EQ(d.generated_files.at(std::string(kIntakeGoalPath)), kPlaceholderGoals);
             // Plans fingerprint these bytes, so they are the same on every run.
             EXPECT_EQ(d.generated_files.at(std::string(kIntakeLedgerPath)), kIntakeTaskLedger);
             EXPECT_EQ(sources_of(d), (std::vector<std::string>{
                                          "goal primary .kiv/intake/GOALS.md markdown-heading-v1",
                                          "ledger primary .kiv/intake/work-ledger.yaml yaml-ledger-v1"}));
             EXPECT_EQ(d.authority_mapping.project.context_profile,
                       source::manifest::ContextProfile::Minimal);
             // The standing observation alone: the generated ledger is YAML, so the Markdown
             // ledger note is not added.
             EXPECT_EQ(d.observations.size(), 1u);
             EXPECT_TRUE(d.ambiguous_domains.empty());
           }},
      {.name = "a stated goal becomes the active goal",
       .build = [](const IntakeProject&) {},
       .goal = "Ship the billing export",
       .check =
           [](const IntakeDraft& d) {
             const std::string& text = d.generated_files.at(std::string(kIntakeGoalPath));
             // Matches a prefix, leaving the fixed closing sentence to the placeholder comparison.
             EXPECT_TRUE(
                 text.starts_with("# Project goal {#intake-goal status=active}\n\nShip the billing export\n\n"
                                  "Provenance: explicit --goal input. "))
                 << text;
           }},
      {.name = "a blank goal keeps the placeholder but names its provenance",
       .build = [](const IntakeProject&) {},
       .goal = "   ",
       .check =
           [](const IntakeDraft& d) {
             std::string expected(kPlaceholderGoals);
             // 43 is the length of the phrase being searched for; if that wording changes, the
             // number must change with it.
             expected.replace(expected.find("generated intake placeholder; not confirmed"), 43,
                              "explicit --goal input");
             EXPECT_EQ(d.generated_files.at(std::string(kIntakeGoalPath)), expected);
           }},
      {.name = "each plan section becomes a task after the intake task",
       .build = [](const IntakeProject& p) { p.write("PLAN.md", "# Alpha\n\n# Beta\n\n# Gamma\n"); },
       .check =
           [](const IntakeDraft& d) {
             const core::Json items = ledger_items(d);
             // One intake task plus three sections. ASSERT stops the check before an index beyond
             // the list is read. PLAN.md is not in the name table, so its mapping comes from the
             // authority scan.
             ASSERT_EQ(items.size(), 4u);
             // Gamma is the third section but the fourth item, since numbering counts the intake
             // task.
             EXPECT_EQ(items[3]["id"], "INTAKE-004");
             EXPECT_EQ(items[1]["title"], "Verify and advance: Alpha");
             EXPECT_EQ(items[1]["depends_on"], core::Json::array({"INTAKE-001"}));
             EXPECT_EQ(items[1]["paths"], core::Json::array({"PLAN.md"}));
             // The intake task alone carries "kind", which tells it apart from tasks derived from
             // a plan.
             EXPECT_FALSE(items[1].contains("kind"));
           }},
      {.name = "at most 100 sections of one plan become tasks",
       .build = [](const IntakeProject& p) { p.write("PLAN.md", headings(150)); },
       .check = [](const IntakeDraft& d) { EXPECT_EQ(ledger_items(d).size(), 101u); }},
      {.name = "two ledger names anywhere make the ledger ambiguous",
       .build =
           [](const IntakeProject& p) {
             // Reaches the ledger row through lower-casing, the other file through the
             // "-ledger.md" suffix; together they make two matches.
             p.write("notes/Work-Ledger.md", "# L\n");
             p.write("team/sprint-ledger.md", "# S\n");
           },
       .check =
           [](const IntakeDraft& d) {
             EXPECT_EQ(d.ambiguous_domains, std::vector<std::string>{"ledger"});
             EXPECT_FALSE(d.generated_files.contains(std::string(kIntakeLedgerPath)));
             // The one gap belongs to the goal. An ambiguous ledger is reported as ambiguous and
             // not also as missing.
             EXPECT_EQ(d.gaps.size(), 1u);
           }},
      {.name = "one Markdown ledger stays the authority",
       .build = [](const IntakeProject& p) { p.write("tasks.md", "# Tasks\n"); },
       .check =
           [](const IntakeDraft& d) {
             // The ledger comes first here, unlike in the empty project, because the name table
             // runs before the goal document is proposed.
             EXPECT_EQ(sources_of(d),
                       (std::vector<std::string>{"ledger primary tasks.md markdown-ledger-v1",
                                                 "goal primary .kiv/intake/GOALS.md markdown-heading-v1"}));
             ASSERT_EQ(d.observations.size(), 2u);
             EXPECT_TRUE(d.observations[1].starts_with("The existing Markdown ledger remains authoritative"));
           }},
      {.name = "a YAML ledger that declares goals leaves no goal gap",
       .build =
           [](const IntakeProject& p) { p.write("work-ledger.yaml", "goals:\n- id: G1\nwork_items: []\n"); },
       .check =
           [](const IntakeDraft& d) {
             // The existing file settles both domains: it is the ledger, and its non-empty goals
             // stand in for a goal source.
             EXPECT_TRUE(d.gaps.empty());
             EXPECT_TRUE(d.generated_files.empty());
           }},
      {.name = "a YAML ledger with no goals gets a goal document",
       .build = [](const IntakeProject& p) { p.write("work-ledger.yaml", "goals: []\nwork_items: []\n"); },
       .check =
           [](const IntakeDraft& d) {
             // The key is present but its list is empty, which counts as no goals.
             EXPECT_TRUE(d.generated_files.contains(std::string(kIntakeGoalPath)));
           }},
      {.name = "a YAML ledger that does not parse",
       .build = [](const IntakeProject& p) { p.write("work-ledger.yaml", "goals: [\n"); },
       .error = "invalid YAML ledger document"},
      {.name = "README.md at the root supports the plan; other spellings and places do not",
       .build =
           [](const IntakeProject& p) {
             // Only this file has both the exact spelling and the root location; the next two each
             // miss one of them.
             p.write("README.md", "# Read\n");
             p.write("docs/README.md", "# Docs\n");
             p.write("agents.md", "# a\n");
           },
       .check =
           [](const IntakeDraft& d) {
             EXPECT_EQ(sources_of(d).back(), "plan supporting README.md markdown-heading-v1");
             EXPECT_EQ(ledger_items(d).size(), 1u);  // a supporting document yields no tasks
             // Generated goal, generated ledger and README.md.
             EXPECT_EQ(sources_of(d).size(), 3u);
           }},
  };
  return table;
}

TEST(LedgerDetection, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh project per row keeps one case's files out of the next.
    IntakeProject project;
    c.build(project);
    auto draft = detect_ledgers(project.root(), c.goal);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace names
      // the row that stopped it.
      ASSERT_FALSE(draft);
      EXPECT_EQ(draft.error().text, c.error);
      // Skips the checks below, which need a draft; calling the empty `check` of an error row
      // would throw.
      continue;
    }
    ASSERT_TRUE(draft) << draft.error().text;
    EXPECT_EQ(draft->project_root, kDraftProjectRoot);
    // Recomputing from the returned fields shows that inventory and Git facts were not altered
    // after the fingerprint was taken.
    EXPECT_EQ(draft->inventory_fingerprint, inventory_fingerprint(draft->inventory, draft->git));
    c.check(*draft);
  }
}

// A hashed file the screen refuses is listed by its size and noted; a plan
// document among them yields no tasks, a YAML ledger among them no goals.
TEST(LedgerDetection, RefusedContentIsListedBySizeAndNotRead) {
  IntakeProject project;
  project.write("design.md", "# Alpha\n\nsecret: hunter2\n");
  project.write("docs/notes.md", "# Notes\npassword=hunter2\n");
  project.write("notes.md", "# Clean\n");
  std::vector<ContentFinding> findings;
  auto draft = detect_ledgers(project.root(), std::nullopt, {}, &findings);
  ASSERT_TRUE(draft) << draft.error().text;
  using core::secrets::SensitiveCategory;
  EXPECT_EQ(findings, (std::vector<ContentFinding>{
                          {"design.md", 3, 1, SensitiveCategory::LabelledValue},
                          {"docs/notes.md", 2, 1, SensitiveCategory::LabelledValue},
                      }));
  // Comparing two booleans checks both directions: notes.md must have a hash, and the refused
  // files must not.
  for (const FileFact& fact : draft->inventory)
    EXPECT_EQ(fact.sha256.has_value(), fact.path == "notes.md") << fact.path;
  // Refusal affects reading, not mapping: the document remains the primary plan although it yields
  // no tasks.
  EXPECT_EQ(sources_of(*draft)[0], "plan primary design.md markdown-heading-v1");
  EXPECT_EQ(ledger_items(*draft).size(), 1u);  // the intake task only

  IntakeProject yaml;
  // The goals are valid and would suppress the goal document; the token line gets the file
  // refused, so they are not seen.
  yaml.write("work-ledger.yaml", "goals:\n  - id: G\nwork_items: []\ntoken: hunter2\n");
  auto ledger = detect_ledgers(yaml.root(), std::nullopt, {}, &findings);
  ASSERT_TRUE(ledger) << ledger.error().text;
  // The same vector held two findings from the first run, so a size of one shows that results are
  // replaced and not appended.
  EXPECT_EQ(findings.size(), 1u);
  EXPECT_TRUE(ledger->generated_files.contains(std::string(kIntakeGoalPath)));
}

TEST(LedgerDetection, TheSameDirectoryGivesTheSameDraftAndAChangedByteAnotherFingerprint) {
  IntakeProject project;
  project.write("PLAN.md", "# Alpha\n");
  project.write("data.txt", "one");
  auto first = detect_ledgers(project.root(), std::nullopt);
  auto second = detect_ledgers(project.root(), std::nullopt);
  ASSERT_TRUE(first && second);
  // Compares the serialised drafts, which covers more than the fingerprint.
  EXPECT_EQ(draft_file_text(*first), draft_file_text(*second));
  // Keeps the length at 8 bytes, so only the content hash can reveal the change.
  project.write("PLAN.md", "# Alphb\n");
  auto hashed = detect_ledgers(project.root(), std::nullopt);
  // A .txt file is listed without a hash, so the edit changes its length from 3 to 5 bytes to be
  // noticed.
  project.write("data.txt", "three");
  auto sized = detect_ledgers(project.root(), std::nullopt);
  ASSERT_TRUE(hashed && sized);
  EXPECT_NE(hashed->inventory_fingerprint, first->inventory_fingerprint);
  // Compared with `hashed` and not `first`, because between those two runs data.txt is the only
  // difference.
  EXPECT_NE(sized->inventory_fingerprint, hashed->inventory_fingerprint);
}

}  // namespace
}  // namespace kiv::runtime::onboarding
