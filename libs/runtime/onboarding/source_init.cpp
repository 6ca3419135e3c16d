#include "runtime/onboarding/source_init.hpp"

#include <fcntl.h>

#include <system_error>
#include <utility>
#include <vector>

#include "context/compile/chunk_catalogue.hpp"
#include "core/codec/record.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "runtime/project_root.hpp"
#include "source/access/exact_read.hpp"
#include "source/access/utf8.hpp"
#include "source/decisions/decision_documents.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest_toml.hpp"
#include "source/markdown/sections.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;
using source::manifest::Manifest;

constexpr std::string_view kDatabaseWithoutManifest =
    "database exists without project.toml; restore its matching manifest before initializing";

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// The mapping to initialise with, and what the candidate scan found when it ran.
struct SettledMapping {
  fs::path root;
  std::optional<Manifest> current;
  std::optional<Manifest> proposed;
  std::vector<AuthorityCandidate> candidates;
  std::vector<std::string> ambiguous_domains;
};

core::Result<Manifest> read_explicit_manifest(const fs::path& root, const std::string& given) {
  const fs::path path = fs::path(given).is_absolute() ? fs::path(given) : root / given;
  KIV_TRY_ASSIGN(std::string bytes,
                 source::access::read_input_file(path, kExplicitManifestCap, root / ".kiv" / "state.db"));
  if (auto bad = source::access::utf8_error(bytes)) return core::fail(core::Error::invalid_input(*bad));
  return source::manifest::parse_manifest(bytes);
}

core::Result<SettledMapping> settle_mapping(const SourceInitRequest& request) {
  SettledMapping settled;
  KIV_TRY_ASSIGN(std::string root, store::sources::canonical_root(request.project));
  settled.root = root;
  std::error_code ec;
  if (!fs::is_directory(settled.root, ec))
    return core::fail(core::Error::invalid_input("project root must be a directory"));
  if (project_has_manifest(settled.root)) {
    KIV_TRY_ASSIGN(settled.current, source::manifest::load_manifest(settled.root));
  }
  if (request.manifest) {
    KIV_TRY_ASSIGN(settled.proposed, read_explicit_manifest(settled.root, *request.manifest));
  } else if (settled.current) {
    settled.proposed = settled.current;
  } else {
    AuthorityCandidates found = collect_authority_candidates(settled.root);
    settled.proposed = std::move(found.manifest);
    settled.candidates = std::move(found.candidates);
    settled.ambiguous_domains = std::move(found.ambiguous_domains);
  }
  if (settled.current && settled.proposed) {
    Json current = core::codec::to_json(*settled.current);
    Json proposed = core::codec::to_json(*settled.proposed);
    if (!core::json::json_equal(current, proposed))
      return core::fail(core::Error::source_conflict(
          "project.toml already exists with another mapping; initialization never overwrites it"));
  }
  return settled;
}

// The checks an acceptance makes before it writes anything, on the plan it would build: the first that
// refuses, or none. (A stopped initialisation's store, which the accept finishes first, is read as it is.)
core::Status check_accept(const SettledMapping& settled, const Json& plan) {
  KIV_TRY(source::manifest::validate_manifest(*settled.proposed));
  if (!settled.current && metadata_readable(settled.root / ".kiv/state.db"))
    return core::fail(core::Error::source_conflict(std::string(kDatabaseWithoutManifest)));
  KIV_TRY(require_applicable_plan(plan));
  return refuse_symlinked_ignore_file(settled.root);
}

core::Result<SourceInitPreview> preview(SettledMapping settled) {
  SourceInitPreview out{.configuration_exists = settled.current.has_value(),
                        .candidates = std::move(settled.candidates),
                        .ambiguous_domains = std::move(settled.ambiguous_domains)};
  if (settled.proposed) {
    KIV_TRY_ASSIGN(std::string text, source::manifest::manifest_to_toml(*settled.proposed));
    KIV_TRY_ASSIGN(out.plan, plan_init_preview(settled.root, *settled.proposed));
    if (core::Status acceptable = check_accept(settled, out.plan); !acceptable)
      out.accept_refusal = std::move(acceptable).error();
    out.recorded_elsewhere = recorded_elsewhere_road(settled.root, out.plan);
    out.manifest_toml = std::move(text);
    out.undeclared_decisions = undeclared_decision_counts(settled.root, *settled.proposed);
    if (settled.current)
      out.unmapped_decision_folders = unmapped_decision_folders(settled.root, *settled.current);
    out.proposed = std::move(settled.proposed);
  } else {
    out.accept_refusal = ambiguous_candidates_message(out.ambiguous_domains);
  }
  return out;
}

// Published whole, never over an existing manifest, and flushed before the store is made: a
// stopped initialisation leaves no manifest or the whole one, and a run again goes on from it,
// removing what a stopped one staged.
core::Status create_manifest(const fs::path& runtime, std::string_view text) {
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(runtime));
  KIV_TRY(platform::remove_staged_files_at(directory.get(), {"project.toml"}));
  return platform::publish_file_at(directory.get(), "project.toml", text, platform::Publish::NoReplace);
}

// A new ignore file is published whole, never over one made meanwhile, so a
// stop leaves none or all of it (at worst a staged file, which the next run
// removes first); an existing one is only appended to, its bytes never rewritten.
core::Status write_ignore_block(const fs::path& root, std::string_view block, bool exists) {
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(root));
  const std::string name(kIgnoreFile);
  KIV_TRY(platform::remove_staged_files_at(directory.get(), {name}));
  if (!exists) return platform::publish_file_at(directory.get(), name, block, platform::Publish::NoReplace);
  KIV_TRY_ASSIGN(platform::UniqueFd file, platform::open_no_follow(root / kIgnoreFile, O_WRONLY | O_APPEND));
  KIV_TRY(platform::write_all(file.get(), block));
  return platform::fsync_fd(file.get());
}

// Whether the configuration in place is, byte for byte, the one an intake
// acceptance staged beside it: that acceptance made it and may have stopped
// before its store was made or indexed.
core::Result<bool> configuration_staged_by_intake(const fs::path& root, const SettledMapping& settled) {
  if (!settled.current) return false;
  KIV_TRY_ASSIGN(const std::optional<std::string> staged,
                 read_optional_project_file(root, ".kiv/intake/project.toml", kPlannedFileReadCap));
  if (!staged) return false;
  KIV_TRY_ASSIGN(
      const std::optional<std::string> in_place,
      read_optional_project_file(root, source::manifest::kManifestRelativePath, kPlannedFileReadCap));
  return in_place == staged;
}

core::Result<InitializedProject> accept(const SettledMapping& settled, const SourceInitRequest& request) {
  if (!settled.proposed) return core::fail(ambiguous_candidates_message(settled.ambiguous_domains));
  const Manifest& manifest = *settled.proposed;
  const fs::path& root = settled.root;
  KIV_TRY(source::manifest::validate_manifest(manifest));
  // Before the plan: its preflight cannot read a store that does not know this
  // root, and would bury the reason under a preflight rejection.
  if (!settled.current && metadata_readable(root / ".kiv/state.db"))
    return core::fail(core::Error::source_conflict(std::string(kDatabaseWithoutManifest)));
  // An initialisation stopped while its store was made leaves a rollback journal, which only a writer
  // takes back; with its manifest in place already the store is finished first, so that the plan
  // reads it.
  if (settled.current && metadata_readable(root / ".kiv/state.db-journal")) {
    KIV_TRY_ASSIGN(const fs::path runtime, resolve_project_root(root.string(), RootMode::Write));
    KIV_TRY(store::opening::open_for_migration(runtime / "state.db"));
  }
  KIV_TRY_ASSIGN(Json plan, plan_init_preview(root, manifest));
  if (core::Status reviewed = check_preview_fingerprint(plan, request.expected_preview); !reviewed) {
    KIV_TRY_ASSIGN(const bool staged_by_intake, configuration_staged_by_intake(root, settled));
    if (staged_by_intake) return core::fail(core::Error::source_conflict(std::string(kIntakeAcceptStopped)));
    return core::fail(std::move(reviewed).error());
  }
  KIV_TRY(require_applicable_plan(plan));
  KIV_TRY(refuse_symlinked_ignore_file(root));
  KIV_TRY_ASSIGN(std::optional<std::string> ignore,
                 read_optional_project_file(root, kIgnoreFile, kPlannedFileReadCap));
  const std::string block = ignore_block_to_append(ignore.value_or(std::string()));
  // The manifest text is the one the plan fingerprinted, settled before any file exists.
  KIV_TRY_ASSIGN(std::vector<PlannedFileWrite> writes, plan_writes(plan));
  const std::string& manifest_text = writes.at(0).after_text;

  KIV_TRY_ASSIGN(fs::path runtime, resolve_project_root(root.string(), RootMode::Write));
  if (!settled.current) KIV_TRY(create_manifest(runtime, manifest_text));
  if (!block.empty()) KIV_TRY(write_ignore_block(root, block, ignore.has_value()));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_migration(runtime / "state.db"));
  InitializedProject out{.configuration_created = !settled.current.has_value(),
                         .manifest = manifest,
                         .manifest_path = runtime / "project.toml"};
  KIV_TRY_ASSIGN(out.scan, source::indexer::refresh_project_sources(store, root, manifest,
                                                                    source::indexer::IndexMode::Refresh));
  KIV_TRY_ASSIGN(out.organization, diagnose_indexed_project(store, out.scan));
  return out;
}

}  // namespace

bool project_has_manifest(const fs::path& root) {
  return metadata_readable(root / source::manifest::kManifestRelativePath);
}

std::map<size_t, UndeclaredDecisions> undeclared_decision_counts(const fs::path& root,
                                                                 const Manifest& manifest) {
  std::map<size_t, UndeclaredDecisions> counts;
  for (size_t i = 0; i < manifest.sources.size(); ++i) {
    const source::manifest::SourceSpec& spec = manifest.sources[i];
    if (spec.domain != "decisions" || spec.adapter != "markdown-directory-v1") continue;
    auto files = source::decisions::list_decision_files(root, manifest, spec);
    if (!files) continue;
    UndeclaredDecisions undeclared;
    for (const source::locator::SourceLocator& location : *files) {
      auto snapshot =
          source::locator::load_source_snapshot(location, root, source::markdown::kMarkdownReadCap);
      if (!snapshot) continue;
      // Read as the first index reads it: registered under its locator text, which names a decision
      // without an id of its own.
      auto locator = source::decisions::resolve_directory_source(root, manifest, spec, location);
      if (!locator) continue;
      const source::projection::ProjectionContext registered{
          .source = {.id = source::projection::new_object_id(), .locator = *locator}};
      auto catalog = source::decisions::parse_decision_documents(*snapshot, registered, spec);
      if (!catalog) continue;
      for (const core::Decision& d : catalog->decisions) {
        if (d.status != core::DecisionStatus::Accepted || !d.affected_keys.empty() || !d.paths.empty())
          continue;
        ++undeclared.count;
        // A decision without a statement is no chunk of a context, whatever it names.
        if (core::text::is_blank(d.decision)) continue;
        undeclared.tokens +=
            context::compile::decision_context_tokens({.meta = d.meta,
                                                       .title = d.title,
                                                       .status = d.status,
                                                       .raw_status = d.raw_status,
                                                       .statement = d.decision,
                                                       .affected_keys = {"*"},
                                                       .paths = d.paths},
                                                      {.id = registered.source.id,
                                                       .revision = registered.source.revision + 1,
                                                       .fingerprint = snapshot->fingerprint,
                                                       .locator = *locator});
      }
    }
    counts[i] = undeclared;
  }
  return counts;
}

core::Result<Json> plan_init_preview(const fs::path& root, const Manifest& manifest) {
  return build_intake_plan(root, manifest, {}, IntakeOperation::Init);
}

core::Result<SourceInitResult> initialize_sources(const SourceInitRequest& request) {
  KIV_TRY_ASSIGN(SettledMapping settled, settle_mapping(request));
  if (!request.accept) {
    KIV_TRY_ASSIGN(SourceInitPreview shown, preview(std::move(settled)));
    return shown;
  }
  KIV_TRY_ASSIGN(InitializedProject initialized, accept(settled, request));
  return initialized;
}

}  // namespace kiv::runtime::onboarding
