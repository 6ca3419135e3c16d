#include "runtime/onboarding/init_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/onboarding/git_facts.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/onboarding/ledger_detection.hpp"
#include "runtime/organization/intake_guidance.hpp"
#include "runtime/project_root.hpp"
#include "source/access/exact_read.hpp"
#include "source/manifest/manifest_toml.hpp"
#include "source/mapping/ledger_mapping.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;
using source::manifest::Manifest;
using source::manifest::SourceSpec;

constexpr std::string_view kMappingObservation =
    "Explicit ledger field/status mappings interpret source values without rewriting the original documents.";

core::Error draft_mismatch() {
  return core::Error::source_conflict(
      "project inventory changed or draft belongs to another directory; regenerate and review the intake "
      "draft");
}

// The draft to preview or accept, with the files of the project whose content
// the secret screen refused.
struct ObtainedDraft {
  IntakeDraft draft;
  std::vector<ContentFinding> findings;
};

struct CurrentInventory {
  std::string fingerprint;
  std::vector<ContentFinding> findings;
};

core::Result<CurrentInventory> current_inventory(const fs::path& root) {
  KIV_TRY_ASSIGN(IntakeInventory inventory, collect_file_inventory(root));
  return CurrentInventory{inventory_fingerprint(inventory.files, git_facts(root)),
                          std::move(inventory.findings)};
}

core::Result<fs::path> canonical_path(const std::string& given) {
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  if (ec) return core::fail(core::Error::io(fmt::format("{}: {}", given, ec.message())));
  return path;
}

core::Result<ObtainedDraft> read_reviewed_draft(const fs::path& root, const std::string& given) {
  KIV_TRY_ASSIGN(fs::path path, canonical_path(given));
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_project_file(path, kIntakeDraftReadCap));
  auto draft = core::codec::read_text<IntakeDraft>(bytes);
  if (!draft) return core::fail(core::Error::invalid_input("invalid intake draft JSON"));
  if (draft->schema_version != kIntakeDraftSchemaVersion ||
      (draft->project_root != kDraftProjectRoot && draft->project_root != source::access::path_label(root)))
    return core::fail(draft_mismatch());
  KIV_TRY_ASSIGN(CurrentInventory now, current_inventory(root));
  if (now.fingerprint != draft->inventory_fingerprint) return core::fail(draft_mismatch());
  return ObtainedDraft{std::move(*draft), std::move(now.findings)};
}

// Detection that stops on content needing review leaves, with --write-draft, a
// diagnostic in the draft's place: the error report, never the source body.
core::Status write_diagnostic(const fs::path& root, const std::string& target, const core::Error& error) {
  const core::ErrorReport report = core::render_report(error);
  if (!report.details || !report.details->is_object() ||
      report.details->value("rule", "") != "source.public_content")
    return {};
  Json diagnostic = {{"diagnostic", core::codec::to_json(report)},
                     {"next_action", kDiagnosticNextAction},
                     {"project_root", source::access::path_label(root)},
                     {"schema_version", 1},
                     {"status", "content_review_required"}};
  return platform::write_new_file(target, core::json::pretty(diagnostic));
}

core::Result<ObtainedDraft> obtain_draft(const fs::path& root, const InitInput& input) {
  if (input.from_draft) return read_reviewed_draft(root, *input.from_draft);
  ObtainedDraft obtained;
  auto draft = detect_ledgers(root, input.goal, {}, &obtained.findings);
  if (!draft) {
    if (input.write_draft) KIV_TRY(write_diagnostic(root, *input.write_draft, draft.error()));
    return core::fail(std::move(draft).error());
  }
  obtained.draft = std::move(*draft);
  return obtained;
}

// KEY=VALUE entries as a table, keys and values trimmed.
core::Result<Json> mapping_table(std::string_view option, const std::vector<std::string>& entries) {
  Json table = Json::object();
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::string_view key =
        eq == std::string::npos ? "" : core::text::trim(std::string_view(entry).substr(0, eq));
    const std::string_view value =
        eq == std::string::npos ? "" : core::text::trim(std::string_view(entry).substr(eq + 1));
    if (key.empty() || value.empty())
      return core::fail(core::Error::invalid_input(fmt::format("{} entries must use KEY=VALUE", option)));
    if (table.contains(key))
      return core::fail(core::Error::source_conflict(fmt::format("duplicate {} entry", option)));
    table[std::string(key)] = std::string(value);
  }
  return table;
}

core::Status apply_mapping_options(IntakeDraft& draft, const InitInput& input) {
  if (input.field_map.empty() && input.status_map.empty()) return {};
  std::vector<SourceSpec*> ledgers;
  for (SourceSpec& s : draft.authority_mapping.sources)
    if (s.domain == "ledger" && s.role == "primary") ledgers.push_back(&s);
  const bool ambiguous =
      std::ranges::find(draft.ambiguous_domains, "ledger") != draft.ambiguous_domains.end();
  if (ledgers.size() != 1 || ambiguous)
    return core::fail(core::Error::invalid_input(
        "mapping flags require exactly one primary ledger; resolve the draft or supply a manifest"));
  SourceSpec& ledger = *ledgers.front();
  for (const auto& [option, entries] :
       {std::pair{"field_map", &input.field_map}, std::pair{"status_map", &input.status_map}}) {
    if (entries->empty()) continue;
    KIV_TRY_ASSIGN(Json table, mapping_table(option, *entries));
    if (!ledger.options.is_object()) ledger.options = Json::object();
    ledger.options[option] = std::move(table);
  }
  KIV_TRY(source::mapping::parse_ledger_mapping(ledger.adapter, ledger.options));
  draft.observations.emplace_back(kMappingObservation);
  return {};
}

// An edited draft may name any file; the plan reads the current bytes of each
// path it plans, so only paths inside the project are planned at all.
core::Status refuse_outside_paths(const IntakeDraft& draft) {
  for (const auto& [key, _] : draft.generated_files) {
    const fs::path path(key);
    const bool parent = std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
    if (key.empty() || path.is_absolute() || parent)
      return core::fail(core::Error::rule_violation("draft generated files must stay within the project"));
  }
  return {};
}

core::Result<PlannedFiles> planned_files(const IntakeDraft& draft) {
  PlannedFiles files(draft.generated_files.begin(), draft.generated_files.end());
  files[".kiv/intake/inventory.json"] = draft_file_text(draft);
  KIV_TRY_ASSIGN(files[".kiv/intake/project.toml"],
                 source::manifest::manifest_to_toml(draft.authority_mapping));
  return files;
}

organization::OrganizationReport organization_report(const IntakeDraft& draft) {
  std::vector<Json> rows;
  for (const SourceSpec& s : draft.authority_mapping.sources)
    rows.push_back({{"adapter", s.adapter},
                    {"domain", s.domain},
                    {"path", s.path ? Json(*s.path) : Json(nullptr)},
                    {"proposed", s.path && draft.generated_files.contains(*s.path)},
                    {"role", s.role}});
  std::vector<std::string> generated;
  for (const auto& [key, _] : draft.generated_files) {
    if (key.ends_with("GOALS.md"))
      generated.emplace_back("goal");
    else if (key.ends_with("work-ledger.yaml"))
      generated.emplace_back("ledger");
  }
  organization::OrganizationReport report =
      organization::build_onboarding_actions(std::move(rows), generated, draft.ambiguous_domains);
  report.context_profile =
      draft.authority_mapping.project.context_profile == source::manifest::ContextProfile::Minimal
          ? "minimal"
          : "standard";
  return report;
}

// What to do about a finding: nothing for a file that no proposed source reads; for one that a source
// reads, the repair its category allows.
std::string finding_next_action(const ContentFinding& finding, bool source) {
  if (!source) return std::string(kNonSourceFindingNextAction);
  if (finding.category == core::secrets::SensitiveCategory::Credential)
    return fmt::format(kSourceCredentialNextAction, finding.path);
  return fmt::format(kSourceFindingNextAction, finding.path);
}

// Each finding with whether the accept reads (and screens) its file: only such a file holds the intake up.
std::vector<AdvisedFinding> advised_findings(std::vector<ContentFinding> findings,
                                             const std::set<std::string>& read) {
  std::vector<AdvisedFinding> advised;
  for (ContentFinding& f : findings) {
    const bool source = read.contains(source::access::path_label(fs::path(f.path).lexically_normal()));
    std::string next_action = finding_next_action(f, source);
    advised.push_back({.finding = std::move(f), .source = source, .next_action = std::move(next_action)});
  }
  return advised;
}

// The preview's next action: what comes first when the accept is refused, then the review and accept.
std::string preview_next_action(const IntakePreview& preview) {
  std::string first;
  if (preview.accept_refusal) {
    const core::Error& refusal = *preview.accept_refusal;
    const bool preflight = refusal.kind == core::ErrorKind::IntakePreflightRejected;
    const bool source_finding =
        std::ranges::any_of(preview.content_findings, [](const AdvisedFinding& f) { return f.source; });
    if (!preview.draft.ambiguous_domains.empty())
      first = kAmbiguousPreviewNextAction;
    else if (preflight && preview.recorded_elsewhere)
      first = fmt::format(kRecordedElsewherePreviewNextAction, preview.recorded_elsewhere->refusal);
    else if (preflight && source_finding)
      first = kSourceFindingsPreviewNextAction;
    else if (preflight)
      first = kSourceIssuesPreviewNextAction;
    else
      first = fmt::format(kRefusedPreviewNextAction, refusal.display());
  }
  return first + std::string(kIntakePreviewNextAction);
}

// What `.kiv/intake` holds of this very draft's planned files while there is
// no manifest yet. An acceptance that stopped after its files were in place
// left them all there (`staged`); one that stopped while it moved them into
// an intake folder that held other files (review drafts) left some; any file
// of a planned name with other bytes is another intake's (`foreign`).
struct IntakeFolder {
  bool staged = false;
  bool own_files = false;  // no manifest, and each planned file there has its planned bytes
  bool foreign = false;
};

core::Result<IntakeFolder> read_intake_folder(const fs::path& root, const PlannedFiles& files) {
  IntakeFolder folder;
  // With a manifest in place the intake was taken up already: its files are no staging of this draft.
  KIV_TRY_ASSIGN(const std::optional<std::string> manifest,
                 read_optional_project_file(root, ".kiv/project.toml", kPlannedFileReadCap));
  if (manifest) return folder;
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> kind,
                 platform::file_kind_no_follow(root / ".kiv" / "intake"));
  if (kind && *kind != platform::FileKind::Directory) {
    folder.foreign = true;
    return folder;
  }
  size_t present = 0;
  for (const auto& [key, text] : files) {
    KIV_TRY_ASSIGN(const std::optional<std::string> staged,
                   read_optional_project_file(root, key, kPlannedFileReadCap));
    if (!staged) continue;
    if (*staged != text) folder.foreign = true;
    ++present;
  }
  folder.own_files = !folder.foreign;
  folder.staged = folder.own_files && present == files.size();
  return folder;
}

// The planned files as the acceptance of this very draft plans them: as they were before it placed any of
// them in the intake folder.
PlannedFileBasis planned_basis(const IntakeFolder& folder) {
  return folder.own_files ? PlannedFileBasis::OwnStaging : PlannedFileBasis::AsFound;
}

core::Status check_acceptable(const fs::path& root, const IntakeDraft& draft, const Json& plan,
                              const IntakeFolder& folder) {
  if (!draft.ambiguous_domains.empty())
    return core::fail(core::Error::source_conflict(
        "multiple authority candidates; supply an explicit manifest or resolve the reviewed draft mapping"));
  KIV_TRY(require_applicable_plan(plan));
  KIV_TRY(source::manifest::validate_manifest(draft.authority_mapping));
  std::set<std::string_view> primary_domains;
  for (const SourceSpec& s : draft.authority_mapping.sources)
    if (s.role == "primary" && !primary_domains.insert(s.domain).second)
      return core::fail(core::Error::source_conflict("multiple primary sources in intake draft"));
  for (const auto& [key, _] : draft.generated_files)
    if (std::ranges::find(kOwnedIntakeFiles, key) == std::end(kOwnedIntakeFiles))
      return core::fail(
          core::Error::rule_violation("draft may create only the four owned intake source files"));
  // An intake folder that holds only files of its own (review drafts written there first) takes the
  // intake files beside them.
  std::error_code ec;
  if (!folder.staged && (fs::exists(root / ".kiv/project.toml", ec) || folder.foreign))
    return core::fail(core::Error::source_conflict(
        "intake files already exist; preserve them and use their explicit manifest"));
  return {};
}

// The preview of the draft and its plan, saying what its acceptance will meet: the checks the accept
// makes before it stages anything, on the same plan.
IntakePreview intake_preview(const fs::path& root, IntakeDraft draft, std::vector<ContentFinding> findings,
                             const PlannedFiles& files, Json plan, const IntakeFolder& folder) {
  IntakePreview preview;
  preview.content_findings =
      advised_findings(std::move(findings), files_read_by_sources(root, draft.authority_mapping, files));
  if (core::Status acceptable = check_acceptable(root, draft, plan, folder); !acceptable)
    preview.accept_refusal = std::move(acceptable).error();
  preview.recorded_elsewhere = recorded_elsewhere_road(root, plan);
  preview.organization = organization_report(draft);
  preview.plan = std::move(plan);
  preview.draft = std::move(draft);
  preview.next_action = preview_next_action(preview);
  return preview;
}

core::Status make_directory(const fs::path& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec) || ec)
    return core::fail(core::Error::io(
        fmt::format("{}: {}", source::access::path_label(path), ec ? ec.message() : "already exists")));
  return {};
}

// The staging folder an acceptance writes its intake files in, named
// `intake-<ULID>` in the runtime folder, then moved to `.kiv/intake`.
constexpr std::string_view kStagingPrefix = "intake-";

// Removes the staging folders that acceptances stopped before they moved them
// left in the runtime folder (a file half written among them): once an
// acceptance's own staging is `.kiv/intake`, none of them can ever be taken
// up. A folder holding anything but files is left as it is.
void remove_stopped_stagings(const fs::path& runtime) {
  auto folder = source::access::open_exact_directory(runtime);
  if (!folder) return;
  auto names = platform::entry_names_at(folder->get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kStagingPrefix) || !core::ulid::is_valid(name.substr(kStagingPrefix.size())))
      continue;
    (void)mutation::remove_unpublished_directory(folder->get(), name);
  }
}

// Source initialisation over the staged manifest; the stagings of stopped
// acceptances go first.
core::Result<InitializedProject> initialize_staged(const fs::path& root, const fs::path& runtime) {
  remove_stopped_stagings(runtime);
  auto initialized = initialize_sources(
      {.project = root.native(), .manifest = (runtime / "intake/project.toml").native(), .accept = true});
  if (!initialized && initialized.error().kind == core::ErrorKind::IntakePreflightRejected) {
    const auto* details = initialized.error().details<core::IntakePreflightDetails>();
    return core::fail(
        core::Error::intake_preflight_rejected(details ? details->issues : Json(nullptr), true));
  }
  if (!initialized) return core::fail(std::move(initialized).error());
  return std::get<InitializedProject>(std::move(*initialized));
}

constexpr std::string_view kIntakeManifest = ".kiv/intake/project.toml";

// Moves the staged files into an intake folder that already holds files of
// its own (review drafts), one by one and never over another, the manifest
// last: the folder holds it only beside every file it maps. A file of this
// draft already there with its planned bytes (an acceptance of it stopped
// while it moved them) stays.
core::Status move_into_intake_folder(const fs::path& staging, const fs::path& intake,
                                     const PlannedFiles& files) {
  KIV_TRY_ASSIGN(platform::UniqueFd from, source::access::open_exact_directory(staging));
  KIV_TRY_ASSIGN(platform::UniqueFd to, source::access::open_exact_directory(intake));
  std::vector<std::pair<std::string, const std::string*>> moves;
  for (const auto& [key, text] : files)
    if (key != kIntakeManifest) moves.emplace_back(fs::path(key).filename().string(), &text);
  moves.emplace_back("project.toml", &files.at(std::string(kIntakeManifest)));
  for (const auto& [name, text] : moves) {
    KIV_TRY_ASSIGN(const std::optional<std::string> there,
                   read_optional_project_file(intake, name, kPlannedFileReadCap));
    if (there && *there == *text) continue;
    if (there)
      return core::fail(core::Error::source_conflict(
          "intake files already exist; preserve them and use their explicit manifest"));
    KIV_TRY(platform::rename_no_replace_at(from.get(), name, to.get(), name));
  }
  return platform::fsync_fd(to.get());
}

core::Result<InitializedProject> stage_and_accept(const fs::path& root, const IntakeDraft& draft,
                                                  const PlannedFiles& files, const InitInput& input,
                                                  const IntakeFolder& folder) {
  KIV_TRY_ASSIGN(fs::path runtime, resolve_project_root(root.native(), RootMode::Write));
  // The same acceptance stopped after its staging was in place goes on from there.
  if (folder.staged) return initialize_staged(root, runtime);
  const fs::path staging = runtime / (std::string(kStagingPrefix) + core::ulid::generate_now());
  KIV_TRY(make_directory(staging));
  for (const auto& [key, text] : draft.generated_files)
    KIV_TRY(platform::write_new_file(staging / fs::path(key).filename(), text));
  KIV_TRY(platform::atomic_replace(staging / "inventory.json", files.at(".kiv/intake/inventory.json")));
  KIV_TRY(platform::atomic_replace(staging / "project.toml", files.at(std::string(kIntakeManifest))));

  KIV_TRY_ASSIGN(CurrentInventory now, current_inventory(root));
  if (now.fingerprint != draft.inventory_fingerprint)
    return core::fail(
        core::Error::source_conflict("project changed during intake; staged draft retained for inspection"));
  if (input.expected_preview) {
    KIV_TRY_ASSIGN(Json again, build_intake_plan(root, draft.authority_mapping, files, IntakeOperation::Init,
                                                 planned_basis(folder)));
    KIV_TRY(check_preview_fingerprint(again, *input.expected_preview));
  }
  const fs::path intake = runtime / "intake";
  KIV_TRY_ASSIGN(const std::optional<platform::FileKind> existing, platform::file_kind_no_follow(intake));
  if (existing) {
    KIV_TRY(move_into_intake_folder(staging, intake, files));
  } else {
    std::error_code ec;
    fs::rename(staging, intake, ec);
    if (ec)
      return core::fail(
          core::Error::io(fmt::format("{}: {}", source::access::path_label(staging), ec.message())));
  }
  KIV_TRY(platform::fsync_directory(runtime));
  return initialize_staged(root, runtime);
}

}  // namespace

core::Result<IntakeInitResult> intake_init(const fs::path& root, const InitInput& input) {
  KIV_TRY_ASSIGN(ObtainedDraft obtained, obtain_draft(root, input));
  IntakeDraft& draft = obtained.draft;
  KIV_TRY(apply_mapping_options(draft, input));
  KIV_TRY(refuse_outside_paths(draft));
  KIV_TRY_ASSIGN(PlannedFiles files, planned_files(draft));
  // An acceptance of this very draft that stopped once its files were staged
  // is carried on by the same acceptance: its plan is the one reviewed, as it
  // stood before those files were written, and a preview meanwhile shows that
  // plan, so the accept it offers repeats it.
  KIV_TRY_ASSIGN(const IntakeFolder folder, read_intake_folder(root, files));
  KIV_TRY_ASSIGN(Json plan, build_intake_plan(root, draft.authority_mapping, files, IntakeOperation::Init,
                                              planned_basis(folder)));
  KIV_TRY(check_preview_fingerprint(plan, input.expected_preview));
  if (input.write_draft)
    KIV_TRY(platform::write_new_file(*input.write_draft, files.at(".kiv/intake/inventory.json")));
  if (!input.accept) {
    std::map<size_t, UndeclaredDecisions> undeclared =
        undeclared_decision_counts(root, draft.authority_mapping);
    IntakePreview preview =
        intake_preview(root, std::move(draft), std::move(obtained.findings), files, std::move(plan), folder);
    preview.undeclared_decisions = std::move(undeclared);
    return preview;
  }
  KIV_TRY(check_acceptable(root, draft, plan, folder));
  KIV_TRY_ASSIGN(InitializedProject initialized, stage_and_accept(root, draft, files, input, folder));
  return initialized;
}

}  // namespace kiv::runtime::onboarding
