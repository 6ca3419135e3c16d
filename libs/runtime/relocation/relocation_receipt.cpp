/*
 * Carries an accepted relocation plan through the store, the manifest and the index, keeping a
 * receipt on disk from which a stopped run can be resumed. begin_relocation publishes the receipt
 * and then the pending marker; apply_relocation hands the receipt to run_stages, which checks the
 * surroundings first and only then writes. Each run compares the store row and the manifest with
 * the plan's before and after states and skips a change already made, so the same call serves a
 * first run and a recovery. The caller holds the source lock throughout, and the marker goes last,
 * once the completed receipt is written.
 */
#include "runtime/relocation/relocation_receipt.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/project_root.hpp"
#include "runtime/relocation/relocation_plan.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::relocation {

using onboarding::member_or_null;
using onboarding::read_optional_project_file;
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;
using store::sources::Source;

constexpr std::string_view kMarker = source::indexer::kRelocationMarker;
constexpr std::string_view kManifestPath = source::manifest::kManifestRelativePath;

// A missing member and one that is not a string both come back as an empty string, so the caller's
// comparison decides the outcome and no separate error is raised here.
std::string text_member(const Json& object, std::string_view key) {
  const Json& value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether `marker` is this relocation's own marker torn by a writer stopped
// between creating and filling it: a beginning of its fingerprint, none of it
// at all included. Such a writer had written its receipt and nothing else.
bool torn_own_marker(std::string_view marker, std::string_view fingerprint) {
  // With the fingerprint "sha256:ab12..." of 71 characters, the markers "" and "sha256:ab" both
  // count as torn. The complete fingerprint does not, because its size is not smaller, and
  // "sha256:cd" does not, because it is no beginning of it.
  return marker.size() < fingerprint.size() && fingerprint.starts_with(marker);
}

// The pending marker holding `fingerprint`, published whole in the mutation
// area (never over another marker, but over a torn one of its own), after the
// staged files of stopped writers of the marker are gone. Runs under the
// source lock, which every writer of the marker holds.
core::Status raise_marker(const fs::path& root, std::string_view fingerprint, bool over_torn) {
  const fs::path marker = root / kMarker;
  KIV_TRY_ASSIGN(platform::UniqueFd area, source::access::open_exact_directory(marker.parent_path()));
  const std::string name = marker.filename().string();
  KIV_TRY(platform::remove_staged_files_at(area.get(), {name}));
  return platform::publish_file_at(area.get(), name, fingerprint,
                                   over_torn ? platform::Publish::Replace : platform::Publish::NoReplace);
}

// The manifest of the plan's after state, and the destination as it must still be.
struct Destination {
  source::manifest::Manifest manifest;
  source::locator::SourceSnapshot snapshot;
};

// The spec comes from the plan while the manifest is the caller's, so the destination can be found
// before the manifest on disk names it. run_stages calls this before its first write and again
// after indexing, and compares the two results.
core::Result<source::locator::SourceSnapshot> load_destination(const fs::path& root,
                                                               const source::manifest::Manifest& manifest,
                                                               const Json& plan) {
  auto spec = core::codec::read<source::manifest::SourceSpec>(member_or_null(plan, "spec"));
  if (!spec) return core::fail(Error::json(spec.error().display()));
  KIV_TRY_ASSIGN(const source::locator::SourceLocator location, locate_file(root, manifest, *spec));
  // The read limit follows the adapter named in the plan's spec, not kRelocationFileCap, which
  // bounds the original file, the manifest and the marker.
  KIV_TRY_ASSIGN(const size_t cap, source::adapters::adapter_read_cap(spec->adapter));
  return source::locator::load_source_snapshot(location, root, cap);
}

// Whether `name` is a temporary manifest "manifest-<ULID>.tmp".
// Renames the after text, staged in the relocation directory with the
// manifest's mode, over the manifest, unless the manifest moved meanwhile.
// Under the source lock, a temporary manifest already there is one a stopped
// run left, and goes first.
core::Status replace_manifest(const fs::path& root, const fs::path& directory, const std::string& after_text,
                              const std::string& kept) {
  const fs::path manifest = root / kManifestPath;
  KIV_TRY_ASSIGN(const runtime::mutation::TargetMode mode, runtime::mutation::target_mode(manifest));
  if (mode.read_only)
    return core::fail(Error::rule_violation("source manifest is read-only; relocation remains recoverable"));
  KIV_TRY_ASSIGN(platform::UniqueFd folder, source::access::open_exact_directory(directory));
  KIV_TRY_ASSIGN(const std::vector<std::string> names, platform::entry_names_at(folder.get()));
  for (const std::string& name : names)
    if (mutation::is_staged_temporary(name, "manifest-"))
      KIV_TRY(platform::remove_file_at(folder.get(), name));
  KIV_TRY_ASSIGN(platform::StagedFile staged,
                 platform::stage_file_at(folder.get(), "manifest-" + core::ulid::generate_now() + ".tmp",
                                         after_text, {.mode = mode.mode}));
  // Read again only after the new text is staged, so that little besides the rename follows the
  // comparison. A manifest that has vanished counts as changed, just like one whose bytes differ
  // from those run_stages checked.
  KIV_TRY_ASSIGN(const std::optional<std::string> now,
                 read_optional_project_file(root, kManifestPath, kRelocationFileCap));
  if (!now || *now != kept) return core::fail(Error::source_conflict("manifest changed before replacement"));
  KIV_TRY_ASSIGN(platform::UniqueFd runtime, source::access::open_exact_directory(manifest.parent_path()));
  // The staged file lies in the relocation directory and is published into another one, hence the
  // second descriptor. The name written here has to agree with the last component of
  // kManifestPath, from which the parent directory was taken.
  if (auto published = staged.publish(runtime.get(), "project.toml", platform::Publish::Replace); !published)
    return core::fail(platform::io_error(source::access::path_label(manifest), errno));
  return {};
}

// Every stage of a run, in order; the receipt is written after each and
// filled in as it goes, so that a stop leaves it describing what was done.
core::Status run_stages(const fs::path& root, const std::string& fingerprint, const fs::path& directory,
                        Json& receipt, store::opening::StoreHandle& store,
                        const store::sources::SourceLockGuard& lock) {
  // A copy, not a reference into the receipt: configuration, after_text and target_config below
  // refer into it and are still used after new members have been assigned to the receipt.
  const Json plan = member_or_null(receipt, "plan");
  KIV_TRY_ASSIGN(const Source source, planned_source(plan));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, root));
  // The project is looked up by its root, so a store in which this root now belongs to a different
  // project id is refused before any source row is read.
  if (project.id != source.project_id) return core::fail(Error::source_conflict("project identity changed"));
  KIV_TRY_ASSIGN(const std::optional<std::string> marker,
                 read_optional_project_file(root, kMarker, kRelocationFileCap));
  const bool torn = marker && torn_own_marker(*marker, fingerprint);
  if (marker && *marker != fingerprint && !torn)
    return core::fail(Error::source_conflict("another relocation is pending"));

  const Json& configuration = member_or_null(plan, "configuration");
  const Json& after_text = member_or_null(configuration, "after_text");
  if (!after_text.is_string()) return core::fail(Error::invalid_input("missing relocation manifest"));
  // Parsed from the plan's after text, not from disk, because the file on disk may still be the
  // old one. The destination lookup and the index refresh both work from this manifest.
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest,
                 source::manifest::parse_manifest(after_text.get<std::string>()));
  KIV_TRY_ASSIGN(const source::locator::SourceSnapshot destination, load_destination(root, manifest, plan));
  // The bytes and the locator must both match the plan: the same content found under a different
  // locator would bind the source to something that was not previewed.
  if (destination.fingerprint != text_member(plan, "target_fingerprint") ||
      destination.locator != text_member(plan, "target_locator"))
    return core::fail(Error::source_conflict(
        "destination changed; retain receipt and restore reviewed bytes before recovery"));

  const Json& from = member_or_null(plan, "from");
  if (!from.is_string())
    return core::fail(Error::invalid_input("relocation receipt lacks its original path"));
  KIV_TRY_ASSIGN(const std::optional<std::string> old_bytes,
                 read_optional_project_file(root, from.get<std::string>(), kRelocationFileCap));
  // The original file may be gone, since moving it away is a normal reason to relocate. If it is
  // still there, its bytes must hash to the fingerprint the source had in the plan.
  if (old_bytes && core::hash::sha256_fingerprint(*old_bytes) != source.fingerprint)
    return core::fail(Error::source_conflict("original source changed after relocation preview"));

  KIV_TRY_ASSIGN(const std::optional<std::string> current,
                 read_optional_project_file(root, kManifestPath, kRelocationFileCap));
  if (!current) return core::fail(Error::source_conflict("source manifest missing"));
  const Json current_fingerprint = fingerprint_text(*current);
  // Exactly two manifest texts are accepted. The after text means an earlier run already replaced
  // the file, so the replacement is skipped; the before text means it is still to be done; any
  // other text stops the run.
  const bool manifest_after = current_fingerprint == member_or_null(configuration, "after_fingerprint");
  if (!manifest_after && current_fingerprint != member_or_null(configuration, "before_fingerprint"))
    return core::fail(Error::source_conflict("source manifest changed outside this relocation"));
  if (!manifest_after) {
    // Tested here although replace_manifest tests it again: at this point the store is untouched
    // by this run, whereas a refusal found later would leave the binding moved and the manifest
    // still old.
    KIV_TRY_ASSIGN(const runtime::mutation::TargetMode mode,
                   runtime::mutation::target_mode(root / kManifestPath));
    if (mode.read_only)
      return core::fail(Error::rule_violation("source manifest is read-only; preserve the pending receipt"));
  }

  const Json& target_config = member_or_null(plan, "target_config");
  KIV_TRY_ASSIGN(const Source row, store::sources::find_active_source(store, project.id, source.id));
  // The locator alone tells which state the row is in, and the remaining fields then have to fit
  // that state. For example, a run stopped between the store change and the manifest replacement
  // finds the destination's locator here with manifest_after false, so it skips relocate_source
  // and goes on to the manifest. The revision is compared only in the before state.
  const bool binding_before = row.locator == source.locator;
  if (binding_before) {
    if (row.revision != source.revision || row.fingerprint != source.fingerprint ||
        !core::json::json_equal(row.config, source.config))
      return core::fail(Error::source_conflict("original source binding changed"));
  } else if (row.locator != destination.locator || !core::json::json_equal(row.config, target_config) ||
             row.fingerprint != destination.fingerprint) {
    return core::fail(Error::source_conflict("retained source no longer matches either relocation state"));
  }

  // begin_relocation normally raised the marker already. It is absent or torn here when a run
  // stopped between publishing its receipt and finishing the marker, and it has to be whole before
  // the store or the manifest changes.
  if (!marker || torn) KIV_TRY(raise_marker(root, fingerprint, torn));
  if (binding_before)
    KIV_TRY(store::sources::relocate_source(store, row, destination.locator, target_config, lock));
  // Set whether this run moved the binding or found it moved. A rerun therefore steps through the
  // same outcomes again, even over a receipt that already said "completed".
  receipt["write_outcome"] = "binding_relocated";
  KIV_TRY(write_receipt_file(directory, receipt));
  if (!manifest_after) KIV_TRY(replace_manifest(root, directory, after_text.get<std::string>(), *current));
  receipt["write_outcome"] = "configuration_relocated";
  KIV_TRY(write_receipt_file(directory, receipt));

  // Runs while the marker is still up, and is given this relocation's fingerprint along with the
  // lock. It comes after both the store row and the manifest name the destination, so the two
  // agree when the sources are read.
  KIV_TRY_ASSIGN(const core::records::ProjectionSummary index,
                 source::indexer::refresh_sources_checked(
                     store, root, manifest, source::indexer::IndexMode::Refresh, lock, fingerprint));
  // Stored before the result is tested: when indexing reports issues, apply_relocation writes this
  // same receipt with the summary in it, which is what the error message sends the reader to.
  receipt["index"] = core::codec::to_json(index);
  if (!index.ok)
    return core::fail(
        Error::source_stale("relocation indexed with issues; inspect its receipt before recovering"));
  // The destination could have been edited while it was being indexed, so it is loaded once more,
  // and the run completes only if the fingerprint is the one checked at the start.
  KIV_TRY_ASSIGN(const source::locator::SourceSnapshot again, load_destination(root, manifest, plan));
  if (again.fingerprint != destination.fingerprint)
    return core::fail(Error::source_conflict(
        "destination changed during relocation; inspect and recover the retained receipt"));
  receipt["write_outcome"] = "completed";
  receipt["ok"] = true;
  // Clears what an earlier stopped run recorded. Until this point a resumed receipt still carries
  // that run's error and its false "ok".
  receipt["error"] = nullptr;
  KIV_TRY(write_receipt_file(directory, receipt));
  KIV_TRY_ASSIGN(const std::optional<std::string> raised,
                 read_optional_project_file(root, kMarker, kRelocationFileCap));
  // The marker is removed only after the completed receipt is written, and only if it still holds
  // this fingerprint. A stop in between leaves a marker whose relocation is finished; running it
  // again finds the binding and manifest done, refreshes the index and removes the marker.
  if (raised && *raised == fingerprint) {
    std::error_code ec;
    fs::remove(root / kMarker, ec);
    if (ec) return core::fail(Error::io(source::access::path_label(root / kMarker) + ": " + ec.message()));
  }
  return {};
}

// The relocation directory with its first receipt, written into a hidden
// directory that then takes its name, so the relocation has no directory or
// one with its receipt. A directory of that name without a receipt was made
// by an older writer that stopped before its receipt, and makes way; the
// caller holds the source lock, which every relocation holds.
core::Status publish_relocation_directory(const fs::path& root, std::string_view fingerprint,
                                          const Json& receipt) {
  KIV_TRY_ASSIGN(const fs::path directory, relocation_directory(root, fingerprint));
  const std::string name = directory.filename().string();
  KIV_TRY_ASSIGN(runtime::mutation::PreparingDirectory preparing,
                 runtime::mutation::prepare_mutation_directory(root));
  KIV_TRY(runtime::mutation::write_new_file(preparing.fd(), "receipt.json", core::json::pretty(receipt)));
  KIV_TRY_ASSIGN(platform::UniqueFd area, runtime::mutation::open_runtime_dir(root));
  KIV_TRY_ASSIGN(const std::optional<struct stat> left, platform::entry_status(area.get(), name));
  if (left) {
    // Another accept of the same preview may have published it since this one looked.
    if (mutation::entry_exists(directory / "receipt.json"))
      return core::fail(Error::source_conflict(
          "relocation has a receipt; inspect relocate-status and use relocate-recover"));
    KIV_TRY(runtime::mutation::remove_unpublished_directory(area.get(), name));
  }
  KIV_TRY(std::move(preparing).publish(name));
  return {};
}

}  // namespace

core::Result<fs::path> relocation_directory(const fs::path& root, std::string_view fingerprint) {
  // A valid fingerprint has 71 characters: the 7 of "sha256:" and 64 digits. The size test comes
  // with the prefix test so that substr(7) below starts within the text.
  if (fingerprint.size() < 7 || !fingerprint.starts_with("sha256:"))
    return core::fail(Error::invalid_input("relocation requires its SHA256 preview fingerprint"));
  const std::string_view digits = fingerprint.substr(7);
  bool hex = digits.size() == 64;
  // Since only hex digits pass, the directory name can hold no separator or "..", and the result
  // stays directly under the mutations directory. The cast is needed because isxdigit is undefined
  // for negative char values.
  for (const char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return core::fail(Error::invalid_input("invalid relocation fingerprint"));
  return root / ".kiv" / "mutations" / ("source-relocate-" + std::string(digits));
}

core::Result<Json> read_relocation_receipt(const fs::path& root, std::string_view fingerprint) {
  KIV_TRY_ASSIGN(const fs::path directory, relocation_directory(root, fingerprint));
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_project_file(directory / "receipt.json", kRelocationFileCap));
  KIV_TRY_ASSIGN(Json receipt, core::codec::parse_text(bytes));
  const Json& plan = member_or_null(receipt, "plan");
  // Both members are compared as exact JSON strings, so a receipt lacking either one, which reads
  // as null, is refused too. The root must be spelled as it was when the plan was made.
  if (member_or_null(plan, "project_root") != Json(root.string()) ||
      member_or_null(plan, "fingerprint") != Json(fingerprint))
    return core::fail(Error::source_conflict("relocation receipt belongs to another project or request"));
  return receipt;
}

core::Result<Source> planned_source(const Json& plan) {
  auto source = core::codec::read<Source>(member_or_null(plan, "source"));
  if (!source) return core::fail(Error::json(source.error().display()));
  return std::move(*source);
}

// A malformed fingerprint is an error, not false. Only the entry's existence is tested; its
// content is first checked by read_relocation_receipt.
core::Result<bool> has_relocation_receipt(const fs::path& root, std::string_view fingerprint) {
  KIV_TRY_ASSIGN(const fs::path directory, relocation_directory(root, fingerprint));
  return mutation::entry_exists(directory / "receipt.json");
}

core::Result<std::optional<std::string>> read_relocation_marker(const fs::path& root) {
  return read_optional_project_file(root, kMarker, kRelocationFileCap);
}

core::Result<Json> begin_relocation(const fs::path& root, const std::string& fingerprint, const Json& plan) {
  KIV_TRY_ASSIGN(const std::optional<std::string> marker, read_relocation_marker(root));
  // Any marker refuses a new relocation, even a torn one or one with this same fingerprint.
  // Resuming goes through apply_relocation, which accepts its own marker.
  if (marker) return core::fail(Error::source_conflict("another relocation is pending"));
  // The outcome starts as "pending" and moves through "binding_relocated" and
  // "configuration_relocated" to "completed". There is no "ok" member until a run has ended.
  Json receipt = {{"version", 1}, {"plan", plan}, {"write_outcome", "pending"}, {"filesystem_atomic", false}};
  // The receipt goes before the marker. A stop between the two leaves a receipt without a marker,
  // which run_stages repairs; the other order could leave a marker that blocks other relocations
  // with no receipt to recover from.
  KIV_TRY(publish_relocation_directory(root, fingerprint, receipt));
  KIV_TRY(raise_marker(root, fingerprint, false));
  return receipt;
}

core::Result<RelocationRun> apply_relocation(const fs::path& root, const std::string& fingerprint,
                                             Json receipt, store::opening::StoreHandle& store,
                                             const store::sources::SourceLockGuard& lock) {
  KIV_TRY_ASSIGN(const fs::path directory, relocation_directory(root, fingerprint));
  // The receipt is changed in place, so after a failure it still holds the last write_outcome
  // reached, and the error is added beside it.
  core::Status ran = run_stages(root, fingerprint, directory, receipt, store, lock);
  if (!ran) {
    receipt["ok"] = false;
    receipt["error"] = core::codec::to_json(core::render_report(ran.error()));
    KIV_TRY(write_receipt_file(directory, receipt));
  }
  // A stopped run is still returned as a value, with its error in completion, so the caller has to
  // test completion as well as the result itself.
  return RelocationRun{.receipt = std::move(receipt), .completion = std::move(ran)};
}

}  // namespace kiv::runtime::relocation
