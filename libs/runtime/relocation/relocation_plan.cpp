/*
 * Plans the move of one mapped source file to another path in the project and proves on a private
 * copy of the store that its objects keep their identity. validate_relocation checks the request,
 * the mapping, the old file and the destination in turn, then has try_relocation carry the move
 * out on the copy. Only when that succeeds does it build the JSON plan and add a fingerprint over
 * it. The project's files and store are only read here, so the same call serves the preview and
 * the repeated check under the accept's lock.
 */
#include "runtime/relocation/relocation_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/project_root.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"
#include "source/manifest/manifest_toml.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/source_projection.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::relocation {

using onboarding::plan_file_write;
using onboarding::PlannedFileWrite;
using onboarding::read_optional_project_file;
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;
using source::manifest::Manifest;
using source::manifest::SourceSpec;
using store::sources::Source;

// Goes into the plan and so into its fingerprint: a changed wording makes fingerprints from
// earlier previews stop matching.
constexpr std::string_view kContentPolicy =
    "destination already exists with identical bytes; original is neither moved nor removed";

// The distinct (external key, id) pairs a source projected.
using ObjectPairs = std::set<std::pair<std::string, std::string>>;

// Leaves the entity kind out of the pairs, so two objects that differ only in kind count once. A
// caller that needs the kinds passes `keys`, which receives the full list.
core::Result<ObjectPairs> object_pairs(store::opening::StoreHandle& store, const Source& source,
                                       store::sources::SourceObjectKeys* keys = nullptr) {
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys found,
                 store::sources::list_source_object_keys(store, source));
  ObjectPairs pairs;
  for (const auto& [key, id] : found) pairs.emplace(key.second, id);
  if (keys) *keys = std::move(found);
  return pairs;
}

// Finds the manifest entry by its mapping key, not by its path, and returns the first index that
// matches. A source stored without a key compares as null, which matches only an entry whose
// configuration has no key either.
core::Result<size_t> bound_mapping(const Manifest& manifest, const Source& source) {
  const bool minimal = manifest.project.context_profile == source::manifest::ContextProfile::Minimal;
  const Json stored = source.config.is_object() && source.config.contains("mapping_key")
                          ? source.config["mapping_key"]
                          : Json();
  for (size_t i = 0; i < manifest.sources.size(); ++i) {
    const Json config = source::indexer::mapping_config(manifest.sources[i], minimal);
    if (config.value("mapping_key", Json()) == stored) return i;
  }
  return core::fail(Error::source_conflict("source is not bound to the current manifest"));
}

// The dry run on the private snapshot: relocate, parse the destination as the
// relocated source and project it; the object keys must come out the same.
// The number of the source's distinct (external key, id) pairs.
core::Result<size_t> try_relocation(store::opening::StoreHandle& snapshot, const Source& source,
                                    const source::locator::SourceSnapshot& destination,
                                    const Json& target_config, const SourceSpec& spec) {
  store::sources::SourceObjectKeys keys;
  // Must be taken before relocate_source and the projection change the copy, as it is the state
  // the result is compared with.
  KIV_TRY_ASSIGN(const ObjectPairs before, object_pairs(snapshot, source, &keys));
  // The lock of the private copy, which relocate_source requires; the project's own store stays
  // unlocked during the dry run.
  KIV_TRY_ASSIGN(const store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(snapshot));
  KIV_TRY_ASSIGN(const Source relocated,
                 store::sources::relocate_source(snapshot, source, destination.locator, target_config, lock));
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(source.adapter));
  source::projection::ProjectionContext context{.source = {.id = relocated.id,
                                                           .project_id = relocated.project_id,
                                                           .locator = relocated.locator,
                                                           .revision = relocated.revision}};
  // Hands the adapter the ids the objects have now, by kind and external key, so an object parsed
  // again under the same key can keep its id.
  for (const auto& [key, id] : keys)
    context.object_ids.emplace(
        source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  KIV_TRY_ASSIGN(const core::Catalog catalog, adapter->parse(destination, context, spec));
  // The adapter calls this back with its fingerprint and catalog, and the presence of a review
  // picks the projection. It captures by reference, which holds because it is used only within
  // this function.
  const source::adapters::StoreProjection project = [&](std::string_view fingerprint, const auto& review,
                                                        const core::Catalog& c) -> core::Status {
    if (review) {
      KIV_TRY(store::projection::project_source_reviewed(snapshot, relocated, std::string(fingerprint), c,
                                                         *review));
    } else {
      KIV_TRY(store::projection::project_source(snapshot, relocated, std::string(fingerprint), c));
    }
    return {};
  };
  KIV_TRY(adapter->project(project, destination, catalog));
  // Read again rather than reusing `relocated`, so the keys are listed for the row as the
  // projection left it.
  KIV_TRY_ASSIGN(const Source after,
                 store::sources::find_active_source(snapshot, source.project_id, source.id));
  KIV_TRY_ASSIGN(const ObjectPairs again, object_pairs(snapshot, after));
  // An adapter that builds its keys from the path would turn a.md#intro into b.md#intro. The sets
  // then differ and the relocation is refused, since records that refer to the old key would lose
  // their object.
  if (again != before)
    return core::fail(Error::unsupported_op(
        "adapter keys depend on the old locator; identity-preserving relocation is unavailable for this "
        "mapping"));
  return before.size();
}

// SourceUnavailable "<path>: <why>" for a failure that left the path unsaid.
core::Error naming(core::Error error, const fs::path& path) {
  // Other kinds pass through unchanged, so a rule violation, for example, keeps its own text.
  if (error.kind != core::ErrorKind::SourceUnavailable) return error;
  return Error::source_unavailable(fmt::format("{}: {}", source::access::path_label(path), error.text));
}

// The locator of the mapped file, also once the file has moved away, which is
// what a relocation is for (the user moved it first, `git mv` say): a path
// that names nothing now is resolved through its nearest existing folder.
core::Result<std::string> mapped_locator(const fs::path& root, const Manifest& manifest,
                                         const std::string& path) {
  const fs::path joined = root / path;
  auto resolved = source::locator::resolve_file_path(root, manifest.project, path);
  std::error_code ec;
  if (!resolved) {
    // Does not follow a link, so a link whose target is missing still counts as present and its
    // error is returned. A status that cannot be read is not taken for a missing file either.
    const bool gone = fs::symlink_status(joined, ec).type() == fs::file_type::not_found;
    if (resolved.error().kind != core::ErrorKind::SourceUnavailable || !gone)
      return core::fail(naming(std::move(resolved.error()), joined));
    // Resolves the part of the path that exists and appends the rest: with docs a link to notes,
    // docs/old.md becomes notes/old.md under the root, even though old.md is gone.
    fs::path canonical = fs::weakly_canonical(joined, ec);
    if (ec)
      return core::fail(
          Error::source_unavailable(fmt::format("{}: {}", source::access::path_label(joined), ec.message())));
    KIV_TRY_ASSIGN(const std::vector<fs::path> roots,
                   source::manifest::resolve_authorized_roots(manifest.project, root));
    // This path was resolved here and not by resolve_file_path, so the authorized roots have to be
    // applied to it separately.
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& allowed) {
          return source::manifest::is_within(canonical, allowed);
        }))
      return core::fail(Error::rule_violation("source is outside authorized roots"));
    resolved = source::locator::FileLocator{std::move(canonical)};
  }
  return source::locator::check_source_location(*resolved);
}

}  // namespace

// Parses the mapping's locator and puts the path into an error that says a source is unavailable;
// a mapping without a path is reported under the root.
core::Result<source::locator::SourceLocator> locate_file(const fs::path& root, const Manifest& manifest,
                                                         const SourceSpec& spec) {
  auto location = source::locator::parse_locator(root, manifest.project, spec);
  if (!location) return core::fail(naming(std::move(location.error()), spec.path ? root / *spec.path : root));
  return location;
}

// Judges the text alone and touches no file. docs/a.md passes; an empty text, /docs/a.md and
// docs/../a.md are refused, the last even though it would stay inside. Parts are compared whole,
// so a..b.md passes. Where links lead is checked later, on the located file.
core::Status check_relocation_path(std::string_view text) {
  const fs::path path{std::string(text)};
  bool plain = !text.empty() && !path.has_root_path();
  for (const fs::path& part : path) plain = plain && part != "..";
  if (plain) return {};
  return core::fail(Error::rule_violation("relocation paths must be relative files inside this project"));
}

core::Result<Json> validate_relocation(const fs::path& root, const RelocateArgs& request) {
  KIV_TRY(check_relocation_path(request.to));
  KIV_TRY_ASSIGN(const Manifest manifest, source::manifest::load_manifest(root));
  // Read in place (one committed state, not mapped) and copied page by page
  // to a private file on disk, where the dry run writes: never the store, never all in memory (a
  // store of an older schema upgraded there, as the accept upgrades the store).
  KIV_TRY_ASSIGN(store::opening::DiskSnapshot disk,
                 store::opening::snapshot_onto_disk(root / ".kiv" / "state.db"));
  // Refers into `disk`, which must therefore outlive the dry run.
  store::opening::StoreHandle& snapshot = disk.store;
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 source::project::find_project_by_root(snapshot, root));
  KIV_TRY_ASSIGN(const Source source,
                 store::sources::find_active_source(snapshot, project.id, request.source));
  // The stored fingerprint is what the old file and the destination are both compared with below;
  // without one there is nothing to prove the contents unchanged.
  if (source.fingerprint.empty())
    return core::fail(Error::source_stale("relocation requires an indexed source baseline"));
  KIV_TRY_ASSIGN(const size_t index, bound_mapping(manifest, source));
  const SourceSpec& mapping = manifest.sources[index];
  if (!mapping.path)
    return core::fail(Error::unsupported_op("relocation currently requires a file path mapping"));
  KIV_TRY(check_relocation_path(*mapping.path));
  if (mapping.adapter == "markdown-directory-v1")
    return core::fail(
        Error::unsupported_op("relocate one explicitly mapped file, not a directory inventory"));
  KIV_TRY_ASSIGN(const std::string current_locator, mapped_locator(root, manifest, *mapping.path));
  // The manifest's path must still lead to the file the store knows. A mapping already edited by
  // hand to the new path stops here instead of being planned as a move from the wrong place.
  if (current_locator != source.locator)
    return core::fail(Error::source_conflict("source path and retained identity do not match"));
  if (!core::text::is_valid_utf8(*mapping.path) || !core::text::is_valid_utf8(request.to))
    return core::fail(Error::invalid_input("source path must be UTF-8"));
  // One cap serves both files, since they must have the same contents.
  KIV_TRY_ASSIGN(const size_t cap, source::adapters::adapter_read_cap(mapping.adapter));
  KIV_TRY_ASSIGN(const std::optional<std::string> old_bytes,
                 read_optional_project_file(root, *mapping.path, cap));
  // A missing old file is accepted, as it may have been moved already; one that is still there
  // must match the indexed state.
  if (old_bytes && core::hash::sha256_fingerprint(*old_bytes) != source.fingerprint)
    return core::fail(Error::source_conflict("original source changed; reindex it before relocating"));

  // A copy, so `manifest` and `mapping` keep the old path, which the plan reports as `from`.
  Manifest relocated = manifest;
  SourceSpec& spec = relocated.sources[index];
  spec.path = request.to;
  // Cleared so that the new path alone says where the file is.
  spec.locator.reset();
  KIV_TRY(source::manifest::validate_manifest(relocated));
  KIV_TRY_ASSIGN(const source::locator::SourceLocator location, locate_file(root, relocated, spec));
  const auto* file = std::get_if<source::locator::FileLocator>(&location);
  // The authorized roots can differ from the project root, so the located path is held to the
  // project itself, and anything but a file is refused.
  if (file == nullptr || !source::manifest::is_within(file->path, root))
    return core::fail(Error::rule_violation("relocation target escapes the project"));
  auto loaded = source::locator::load_source_snapshot(location, root, cap);
  if (!loaded) return core::fail(naming(std::move(loaded.error()), root / request.to));
  const source::locator::SourceSnapshot destination = std::move(*loaded);
  // The contents are compared by fingerprint, so a move combined with an edit is refused, however
  // small the edit.
  if (destination.fingerprint != source.fingerprint)
    return core::fail(
        Error::source_conflict("relocation requires unchanged contents; edit and refresh separately"));
  const bool minimal = manifest.project.context_profile == source::manifest::ContextProfile::Minimal;
  const Json target_config = source::indexer::mapping_config(spec, minimal);
  // Runs last among the checks of the source, because it changes the copy; `project`, `source` and
  // the destination were read before that.
  KIV_TRY_ASSIGN(const size_t preserved, try_relocation(snapshot, source, destination, target_config, spec));

  auto text = source::manifest::manifest_to_toml(relocated);
  if (!text) return core::fail(Error::invalid_input(text.error().text));
  KIV_TRY_ASSIGN(const PlannedFileWrite write,
                 plan_file_write(root, source::manifest::kManifestRelativePath, std::move(*text)));
  Json spec_json = core::codec::to_json(spec);
  // Written as an explicit null, so the member is in the plan, and in its fingerprint, however the
  // codec writes an unset locator.
  spec_json["locator"] = nullptr;
  // `can_apply` is a constant because each refusal has returned before this point.
  // `old_file_present` ties the plan to the old file: deleting it between preview and accept turns
  // true into false, and the fingerprint no longer matches.
  Json plan = {{"can_apply", true},
               {"configuration", core::codec::to_json(write)},
               {"content_policy", kContentPolicy},
               {"effects",
                Json::array({"replace manifest mapping", "retain source identity and append relocation event",
                             "refresh projection references"})},
               {"filesystem_atomic", false},
               {"from", *mapping.path},
               {"old_file_present", old_bytes.has_value()},
               {"operation", "source.relocate"},
               {"preserved_object_count", preserved},
               {"project_id", project.id},
               {"project_root", root.string()},
               {"runtime_write_performed", false},
               {"source", core::codec::to_json(source)},
               {"source_write_performed", false},
               {"spec", std::move(spec_json)},
               {"target_config", target_config},
               {"target_fingerprint", destination.fingerprint},
               {"target_locator", destination.locator},
               {"to", request.to},
               {"version", 1}};
  // The plan holds the root as raw text, so this must come before it is serialized for the
  // fingerprint.
  if (!core::text::is_valid_utf8(root.string()))
    return core::fail(Error::invalid_input("project root must be UTF-8"));
  // Taken over the compact plan before the member is added, so it covers everything in the plan
  // except itself. Whoever computes it again must leave `fingerprint` out.
  std::string fingerprint = fingerprint_text(core::json::compact(plan));
  plan["fingerprint"] = std::move(fingerprint);
  return plan;
}

}  // namespace kiv::runtime::relocation
