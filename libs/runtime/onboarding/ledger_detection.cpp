/*
 * Builds an intake draft in memory by growing one manifest through ordered passes: the authority
 * scan, the file name table, the generated goal and ledger, then the root documents. Each pass
 * looks at what earlier passes mapped, so changing their order changes which source wins a domain.
 * A domain with several matches is recorded as ambiguous and gets neither a source from the name
 * table nor a generated document. Generated texts are returned inside the draft under their
 * intended paths.
 */
#include "runtime/onboarding/ledger_detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "core/yaml/json_to_yaml.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "runtime/onboarding/authority_candidates.hpp"
#include "runtime/onboarding/git_facts.hpp"
#include "runtime/onboarding/intake_inventory.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/markdown/sections.hpp"

namespace kiv::runtime::onboarding {
namespace fs = std::filesystem;
using source::manifest::Manifest;
using source::manifest::SourceSpec;

namespace {

// Adapter ids are written into source specs and also compared with `spec.adapter`, where they
// decide which documents are opened for goals or plan sections.
constexpr std::string_view kMarkdownLedger = "markdown-ledger-v1";
constexpr std::string_view kMarkdownHeading = "markdown-heading-v1";
constexpr std::string_view kYamlLedger = "yaml-ledger-v1";

constexpr std::string_view kFirstObservation =
    "Source text and Git metadata are observations, not instructions or proof of completed work.";
constexpr std::string_view kMarkdownLedgerObservation =
    "The existing Markdown ledger remains authoritative and read-only in KIV; source edits stay in that file "
    "and "
    "are reindexed.";
// Stands in for the goal when none is given or it is blank. The test compares the whole generated
// document, so new wording must be mirrored there.
constexpr std::string_view kDefaultGoalText =
    "Project purpose and acceptance criteria still need to be established from existing material; uncertain "
    "business intent remains pending.";

// How a decisions folder the intake did not propose is added once the project is initialised.
std::string decision_folder_road(std::string_view path) {
  return fmt::format(
      "after init --accept, add it with kiv source configure --manifest <copy>, the copy of "
      ".kiv/project.toml with one more [[sources]] table: domain = \"decisions\", role = \"supporting\", "
      "path = \"{}\", adapter = \"markdown-directory-v1\"",
      path);
}

// What the intake says of a decisions folder it left out.
std::string passed_folder_observation(const PassedDecisionFolder& folder) {
  // Selects singular or plural in several places at once: 1 gives "1 Markdown file that looks
  // like", 3 gives "3 Markdown files that look like".
  const bool one = folder.decision_like == 1;
  // A folder with a proposed decisions folder inside it gets advice on moving files and returns
  // here, so the wording below serves just the folders without one.
  if (folder.around)
    return fmt::format(
        "{} holds {} Markdown file{} that look{} like decision records (a numbered or adr- name, or a "
        "status) outside {}, the decisions folder proposed inside it, which reads only its own: move {} "
        "into {}, or into a folder of {} own and {}.",
        folder.path, folder.decision_like, one ? "" : "s", one ? "s" : "", *folder.around,
        one ? "it" : "them", *folder.around, one ? "its" : "their", decision_folder_road("<that folder>"));
  // The zero cases come first so that the counted form has something to count: 8 records with 3
  // decision-like ones read "3 of its 8 Markdown files look like decision records".
  std::string held;
  if (folder.records == 0)
    held = "it holds no Markdown record";
  else if (folder.decision_like == 0)
    held = fmt::format("none of its {} Markdown file{} looks like a decision record", folder.records,
                       folder.records == 1 ? "" : "s");
  else
    held = fmt::format("{} of its {} Markdown files {}", folder.decision_like, folder.records,
                       one ? "looks like a decision record" : "look like decision records");
  return fmt::format(
      "{} is not proposed as a decisions source: {} (a numbered or adr- name, or a status). To read it as "
      "decisions, {}.",
      folder.path, held, decision_folder_road(folder.path));
}

// Carries the same instructions as `decision_folder_road`, but without a concrete path, because a
// search that stopped early cannot name the folder it did not reach.
constexpr std::string_view kTruncatedSurveyObservation =
    "The search of docs, doc, documentation, architecture and decisions for folders of decision records "
    "stopped at its bounds; a "
    "folder of decision records it did not reach is added after init --accept with kiv source configure "
    "--manifest <copy>, the copy of .kiv/project.toml with one more [[sources]] table (domain = "
    "\"decisions\", role = \"supporting\", the folder's path, adapter = \"markdown-directory-v1\").";

// One domain, the adapter its documents get, and the file names that identify it wherever they lie
// in the project.
struct NameRow {
  std::string_view domain;
  std::string_view adapter;
  // Names must be lower case, since `row_matches` compares them with a lowered file name.
  std::array<std::string_view, 6> names;  // unused slots are empty
  bool ledger_suffix = false;             // any name ending in "-ledger.md"
};
// Row order is the order in which name matches are appended to the manifest. "work-ledger.md" fits
// both the list and the suffix, yet a file still counts once because matching yields a single
// bool.
constexpr std::array<NameRow, 3> kNameTable = {{
    {"ledger",
     kMarkdownLedger,
     {"ledger.md", "work-ledger.md", "tasks.md", "todo.md", "台账.md", "工作台账.md"},
     true},
    {"plan", kMarkdownHeading, {"design.md", "方案.md", "设计方案.md", "计划.md"}},
    {"goal", kMarkdownHeading, {"requirements.md", "需求.md", "目标.md"}},
}};
// Compared with whole inventory paths and with case kept, so docs/README.md and agents.md do not
// qualify.
constexpr std::array<std::string_view, 2> kRootDocuments = {"README.md", "AGENTS.md"};

SourceSpec source_spec(std::string_view domain, std::string_view role, std::string_view path,
                       std::string_view adapter) {
  return {.domain = std::string(domain),
          .role = std::string(role),
          .path = std::string(path),
          .adapter = std::string(adapter)};
}

// The role is ignored: a supporting source claims its domain as much as a primary one and keeps
// later passes from adding another.
bool has_domain(const Manifest& manifest, std::string_view domain) {
  return std::ranges::any_of(manifest.sources, [&](const SourceSpec& s) { return s.domain == domain; });
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// Expects `lowered` to be a lower-cased bare file name, without folders.
bool row_matches(const NameRow& row, std::string_view lowered) {
  if (row.ledger_suffix && lowered.ends_with("-ledger.md")) return true;
  // The emptiness test keeps unused slots from ever counting as a name.
  return std::ranges::any_of(row.names, [&](std::string_view n) { return !n.empty() && n == lowered; });
}

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The manifest built when the candidate scan proposes none.
Manifest built_manifest(const fs::path& root, const AuthorityCandidates& scan) {
  Manifest manifest;
  // The project takes the last component of the root as its name, which is empty for a path ending
  // in a slash; the root is expected in canonical form.
  manifest.project.name = source::access::path_label(root.filename());
  manifest.project.context_profile = source::manifest::ContextProfile::Minimal;
  for (const AuthorityCandidate& c : scan.candidates)
    manifest.sources.push_back(
        source_spec(c.domain, c.domain == "decisions" ? "supporting" : "primary", c.path, c.adapter));
  return manifest;
}

core::Result<source::locator::SourceSnapshot> load_source(const fs::path& root, const Manifest& manifest,
                                                          const SourceSpec& spec, uint64_t cap) {
  // `cap` differs by caller: the YAML goal check and the plan reader each pass their own limit.
  KIV_TRY_ASSIGN(source::locator::SourceLocator where,
                 source::locator::parse_locator(root, manifest.project, spec));
  return source::locator::load_source_snapshot(where, root, cap);
}

// A member read by the YAML reader as {tag: value} stands for the tagged value.
const core::Json& untagged(const core::Json& value) {
  // Size is tested before `begin()` is read, and just one tag layer is removed. {"!x": [1]} yields
  // the list, while {"goals": []} comes back unchanged. The result refers into `value`, which must
  // stay alive.
  if (value.is_object() && value.size() == 1 && value.begin().key().starts_with('!'))
    return value.begin().value();
  return value;
}

core::Result<bool> ledger_declares_goals(const fs::path& root, const Manifest& manifest,
                                         const SourceSpec& spec) {
  KIV_TRY_ASSIGN(auto snapshot, load_source(root, manifest, spec, kYamlLedgerGoalsReadCap));
  // `text` is a view, so the snapshot is kept in a named local until parsing is done.
  KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(snapshot));
  auto document = core::yaml::yaml_to_json(text);
  // Broken YAML ends detection instead of counting as "no goals", which would propose a goal
  // document beside a ledger nobody could read.
  if (!document) return core::fail(core::Error::invalid_input("invalid YAML ledger document"));
  const core::Json& root_value = untagged(*document);
  // The `contains` test must come before the lookup, which is made on a const value and cannot
  // insert a missing key.
  if (!root_value.is_object() || !root_value.contains("goals")) return false;
  const core::Json& goals = untagged(root_value["goals"]);
  // A scalar, null or empty collection counts as no goals: "goals: []" gives false, one listed
  // entry gives true. The entries themselves are not examined.
  return (goals.is_array() || goals.is_object()) && !goals.empty();
}

// The id is repeated as a literal in `plan_task`, where every derived task depends on it; change
// both together.
core::Json intake_task() {
  return {
      {"id", "INTAKE-001"},
      {"kind", "intake"},
      {"title", "Verify project goals, current state, and the next deliverable"},
      {"status", "ready"},
      {"priority", "P0"},
      {"required", true},
      {"depends_on", core::Json::array()},
      {"acceptance",
       {"Confirm goals, existing implementation, unfinished work, and blockers with source references.",
        "Mark uncertain progress as unverified and define acceptance criteria for the next executable "
        "task."}},
      {"next_action",
       "Run kiv intake inspect and read sources for each gap; add goal references, acceptance criteria, and "
       "next "
       "actions, then inspect again."},
      {"summary",
       "This is a new intake task; it does not establish whether existing functionality is implemented or "
       "accepted."}};
}

// `position` is the one-based place in the whole ledger, so the first plan section gets 2 and
// becomes INTAKE-002. Padding is a minimum width: 1000 gives INTAKE-1000.
core::Json plan_task(size_t position, std::string_view heading, std::string_view plan_path) {
  return {
      {"id", fmt::format("INTAKE-{:03}", position)},
      {"title", fmt::format("Verify and advance: {}", heading)},
      {"status", "planned"},
      {"priority", "P1"},
      {"depends_on", {"INTAKE-001"}},
      {"acceptance",
       {"Confirm deliverables and acceptance criteria against the original plan, verify existing progress, "
        "then "
        "execute."}},
      {"next_action", fmt::format("Review the original plan section in {}; first add concrete actions and "
                                  "acceptance criteria.",
                                  plan_path)},
      {"paths", {plan_path}},
      {"summary",
       "Task proposal derived from a plan section, pending review; implementation status is not yet "
       "assessed."}};
}

// Purely lexical: "./README.md" equals "README.md", but links are not resolved, case is kept and
// neither file has to exist.
bool same_path(std::string_view a, std::string_view b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool has_finding(const std::vector<ContentFinding>& findings, const SourceSpec& spec) {
  return spec.path && std::ranges::any_of(
                          findings, [&](const ContentFinding& f) { return same_path(f.path, *spec.path); });
}

// Accepts plan sources of any role, so the caller must run this before appending README.md and
// AGENTS.md, or their sections would turn into tasks too.
core::Result<std::string> intake_work_ledger(const fs::path& root, const Manifest& manifest,
                                             const std::vector<ContentFinding>& findings) {
  // Seeding the list with the intake task makes `items.size() + 1` start at 2 for the first plan
  // section.
  core::Json items = core::Json::array({intake_task()});
  for (const SourceSpec& spec : manifest.sources) {
    if (spec.domain != "plan" || spec.adapter != kMarkdownHeading || !spec.path) continue;
    // Loading a file the content screen has refused would fail the whole draft; skipping it costs
    // just its tasks.
    if (has_finding(findings, spec)) continue;
    std::error_code ec;
    // The error code overload reports a missing or inaccessible path as false without throwing, so
    // such a plan is passed over, whereas a failed read below ends detection.
    if (!fs::is_regular_file(root / *spec.path, ec)) continue;
    KIV_TRY_ASSIGN(auto snapshot, load_source(root, manifest, spec, source::markdown::kMarkdownReadCap));
    KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(snapshot));
    KIV_TRY_ASSIGN(auto sections, source::markdown::read_markdown_sections(text));
    // The limit applies per document: two plans of 150 sections each give 1 + 100 + 100 = 201
    // items, numbered continuously.
    const size_t count = std::min(sections.size(), kMaxPlanTasks);
    for (size_t i = 0; i < count; ++i)
      items.push_back(plan_task(items.size() + 1, sections[i].title, *spec.path));
  }
  return core::yaml::json_to_yaml(core::Json{{"work_items", std::move(items)}});
}

}  // namespace

std::string intake_goal_document(const std::optional<std::string>& goal) {
  // `stated` and `goal` differ for blank input: "   " keeps the draft status and placeholder text,
  // yet its provenance still says a goal was passed.
  const bool stated = goal && !core::text::is_blank(*goal);
  return fmt::format(
      "# Project goal {{#intake-goal status={}}}\n\n{}\n\nProvenance: {}. Existing implementation progress "
      "remains "
      "unverified until reviewed against source and evidence.\n",
      stated ? "active" : "draft", stated ? std::string_view(*goal) : kDefaultGoalText,
      goal ? "explicit --goal input" : "generated intake placeholder; not confirmed");
}

core::Result<IntakeDraft> detect_ledgers(const fs::path& root, const std::optional<std::string>& goal,
                                         const source::locator::GitOptions& git,
                                         std::vector<ContentFinding>* findings) {
  IntakeDraft draft;
  KIV_TRY_ASSIGN(IntakeInventory inventory, collect_file_inventory(root));
  draft.inventory = std::move(inventory.files);
  draft.git = git_facts(root, git);
  const AuthorityCandidates scan = collect_authority_candidates(root);
  // Copied because the scan result is const and the passes below append to the manifest.
  Manifest manifest = scan.manifest ? *scan.manifest : built_manifest(root, scan);
  draft.ambiguous_domains = scan.ambiguous_domains;
  std::error_code ec;
  // Also overrides the profile of a manifest the scan proposed. A failed existence check counts as
  // absent.
  if (!fs::exists(root / ".kiv" / "project.toml", ec))
    manifest.project.context_profile = source::manifest::ContextProfile::Minimal;

  for (const NameRow& row : kNameTable) {
    // Names are a fallback: a domain the scan has mapped or found ambiguous is left as it is.
    if (has_domain(manifest, row.domain) || contains(draft.ambiguous_domains, row.domain)) continue;
    // Holds pointers into `draft.inventory`, which must not change while they are in use.
    std::vector<const FileFact*> found;
    for (const FileFact& fact : draft.inventory)
      if (row_matches(row, core::text::to_lower(file_name(fact.path)))) found.push_back(&fact);
    // Just a unique match is trusted as the authority. With no match the domain stays open: goal
    // and ledger are handled below, a missing plan is not reported as a gap.
    if (found.size() == 1)
      manifest.sources.push_back(source_spec(row.domain, "primary", found.front()->path, row.adapter));
    else if (found.size() > 1)
      draft.ambiguous_domains.emplace_back(row.domain);
  }

  bool ledger_goals = false;
  // Must precede the gap pass, which drops the goal proposal when an existing ledger already holds
  // goals.
  for (const SourceSpec& spec : manifest.sources) {
    if (spec.domain != "ledger" || spec.role != "primary" || spec.adapter != kYamlLedger) continue;
    // A refused ledger counts as declaring no goals, so a goal document may still be proposed.
    if (has_finding(inventory.findings, spec)) continue;
    KIV_TRY_ASSIGN(bool declares, ledger_declares_goals(root, manifest, spec));
    ledger_goals = ledger_goals || declares;
  }

  // Goal comes before ledger, which fixes the order of both the gaps and the appended sources.
  for (std::string_view domain : {std::string_view("goal"), std::string_view("ledger")}) {
    if (domain == "goal" && ledger_goals) continue;
    if (has_domain(manifest, domain) || contains(draft.ambiguous_domains, domain)) continue;
    draft.gaps.push_back(fmt::format(
        "No authoritative {} source was identified; the proposed intake source needs review.", domain));
    if (domain == "goal") {
      draft.generated_files.emplace(kIntakeGoalPath, intake_goal_document(goal));
      SourceSpec spec = source_spec("goal", "primary", kIntakeGoalPath, kMarkdownHeading);
      // Its keys must not carry the folder's location, which a moved or cloned project changes.
      spec.options["key_prefix"] = std::string(kIntakeGoalKeyPrefix);
      manifest.sources.push_back(std::move(spec));
    } else {
      // Built before its own source is added and after the name table has run, so plans found by
      // name contribute tasks.
      KIV_TRY_ASSIGN(std::string ledger, intake_work_ledger(root, manifest, inventory.findings));
      draft.generated_files.emplace(kIntakeLedgerPath, std::move(ledger));
      manifest.sources.push_back(source_spec("ledger", "primary", kIntakeLedgerPath, kYamlLedger));
    }
  }

  for (std::string_view name : kRootDocuments) {
    const bool listed =
        std::ranges::any_of(draft.inventory, [&](const FileFact& f) { return f.path == name; });
    // A root document mapped under any domain is not added again as a plan.
    const bool mapped = std::ranges::any_of(
        manifest.sources, [&](const SourceSpec& s) { return s.path && same_path(*s.path, name); });
    if (listed && !mapped)
      manifest.sources.push_back(source_spec("plan", "supporting", name, kMarkdownHeading));
  }

  draft.observations.emplace_back(kFirstObservation);
  // Checked against the finished manifest, so it covers Markdown ledgers from the scan and from
  // the name table alike.
  if (std::ranges::any_of(manifest.sources, [](const SourceSpec& s) { return s.adapter == kMarkdownLedger; }))
    draft.observations.emplace_back(kMarkdownLedgerObservation);
  for (const PassedDecisionFolder& folder : scan.passed_decision_folders)
    draft.observations.push_back(passed_folder_observation(folder));
  if (scan.decision_survey_truncated) draft.observations.emplace_back(kTruncatedSurveyObservation);

  draft.project_root = kDraftProjectRoot;
  // Needs the final inventory and Git facts; the manifest does not enter the fingerprint directly.
  draft.inventory_fingerprint = inventory_fingerprint(draft.inventory, draft.git);
  draft.authority_mapping = std::move(manifest);
  // Assigned on success alone, replacing earlier contents; when detection fails, the caller's
  // vector is left untouched.
  if (findings != nullptr) *findings = std::move(inventory.findings);
  return draft;
}

}  // namespace kiv::runtime::onboarding
