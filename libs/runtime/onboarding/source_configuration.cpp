#include "runtime/onboarding/source_configuration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_paths.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/project_root.hpp"
#include "runtime/runtime_lock.hpp"
#include "source/access/exact_read.hpp"
#include "source/access/utf8.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;
using source::manifest::Manifest;
using source_maintenance::SourceConfigureArgs;
using source_maintenance::SourceConfigureStatusArgs;

constexpr std::string_view kManifestPath = source::manifest::kManifestRelativePath;

core::Result<Manifest> read_new_manifest(const fs::path& root, const std::string& given) {
  // An absolute path may name a file outside the project.
  const fs::path path = fs::path(given).is_absolute() ? fs::path(given) : root / given;
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(path, kExplicitManifestCap, root / ".kiv" / "state.db"));
  if (source::access::utf8_error(bytes)) return core::fail(Error::invalid_input("manifest must be UTF-8"));
  return source::manifest::parse_manifest(bytes);
}

core::Status check_identity(const Manifest& current, const Manifest& proposed) {
  if (current.project.name == proposed.project.name &&
      current.project.external_key == proposed.project.external_key &&
      current.project.authority_mode == proposed.project.authority_mode)
    return {};
  return core::fail(
      Error::source_conflict("source configure preserves project name, external_key and authority mode"));
}

struct Configuration {
  Manifest manifest;  // the new one
  Json plan;
};

core::Result<Configuration> plan_configuration(const fs::path& root, const std::string& manifest_path) {
  Configuration out;
  KIV_TRY_ASSIGN(const Manifest current, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(out.manifest, read_new_manifest(root, manifest_path));
  KIV_TRY(check_identity(current, out.manifest));
  KIV_TRY_ASSIGN(out.plan, build_intake_plan(root, out.manifest, {}, IntakeOperation::SourceConfigure));
  return out;
}

// The digits of the plan's "sha256:<hex>" fingerprint.
std::string preview_digits(const Json& plan) {
  const std::string fingerprint = plan.value("fingerprint", std::string());
  return fingerprint.substr(std::min<size_t>(fingerprint.size(), 7));
}

// Whether `name` is a temporary manifest "config-<ULID>.tmp".
// The target text goes to "config-<id>.tmp" beside the manifest with the
// manifest's mode; the manifest is replaced only if it still has the bytes
// the plan was made against. Under the configuration lock every other
// temporary manifest is one a stopped acceptance left, and goes first.
core::Status replace_manifest(const fs::path& root, const fs::path& runtime, const PlannedFileWrite& write,
                              const std::string& id, mode_t mode) {
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(runtime));
  KIV_TRY_ASSIGN(const std::vector<std::string> names, platform::entry_names_at(directory.get()));
  for (const std::string& name : names)
    if (mutation::is_staged_temporary(name, "config-"))
      KIV_TRY(platform::remove_file_at(directory.get(), name));
  KIV_TRY_ASSIGN(
      platform::StagedFile staged,
      platform::stage_file_at(directory.get(), "config-" + id + ".tmp", write.after_text, {.mode = mode}));
  KIV_TRY(verify_write_base(root, write));
  return staged.publish(directory.get(), "project.toml", platform::Publish::Replace);
}

// Whether the root a receipt's preview records is this project's: the root it was applied at, which a
// folder moved or renamed since no longer has. The receipt lies in this project's own mutation folder, so
// its root resolves to today's as the writers resolve the absolute root of an older receipt.
bool receipt_root_binds(const Json& recorded, const fs::path& root) {
  if (!recorded.is_string()) return false;
  const std::string& text = recorded.get_ref<const std::string&>();
  if (text != mutation::kPortableRoot && !fs::path(text).is_absolute()) return false;
  return mutation::ProjectPaths(root, text).path(text) == root.string();
}

// The configuration receipt of `digits` for the project at `root`, or
// SourceConflict "configuration receipt belongs to another preview or project".
core::Status check_receipt_binding(const Json& receipt, std::string_view digits, const fs::path& root) {
  const Json& preview = member_or_null(receipt, "preview");
  if (member_or_null(preview, "fingerprint") != Json("sha256:" + std::string(digits)) ||
      !receipt_root_binds(member_or_null(preview, "project_root"), root))
    return core::fail(Error::source_conflict("configuration receipt belongs to another preview or project"));
  return {};
}

// The stored receipt of `digits`, bound to the project at `root`; nullopt when there is none.
core::Result<std::optional<Json>> stored_receipt(const fs::path& root, std::string_view digits) {
  KIV_TRY_ASSIGN(
      const std::optional<std::string> stored,
      read_optional_project_file(
          root, fs::path(".kiv") / "mutations" / ("source-config-" + std::string(digits)) / "receipt.json",
          kConfigurationReceiptCap));
  if (!stored) return std::optional<Json>{};
  KIV_TRY_ASSIGN(Json receipt, core::codec::parse_text(*stored));
  KIV_TRY(check_receipt_binding(receipt, digits, root));
  return std::optional<Json>{std::move(receipt)};
}

// The attempt's id, which names its temporary manifest.
std::string receipt_id(const Json& receipt) {
  const Json id = member_or_null(receipt, "id");
  return id.is_string() ? id.get<std::string>() : core::ulid::generate_now();
}

// The receipt of a new attempt, before the manifest is written.
Json pending_receipt(const std::string& project_id, const Json& plan, const PlannedFileWrite& planned) {
  return {{"id", core::ulid::generate_now()},
          {"operation", "source.configure"},
          {"project_id", project_id},
          {"preview", plan},
          {"write_outcome", "pending"},
          {"before_fingerprint", planned.before_fingerprint ? Json(*planned.before_fingerprint) : Json()},
          {"after_fingerprint", planned.after_fingerprint}};
}

// The receipt this acceptance carries on. Without a mutation directory of the
// preview, a new attempt's: the snapshots and the pending receipt written
// into a hidden directory that then takes its name, so the directory never
// stands without its receipt. With one, the attempt an interrupted acceptance
// of the same reviewed preview left: a pending receipt goes on where it
// stopped; an applied one whose manifest is back at its before bytes (the
// plan was checked against them) starts a new attempt in the same directory;
// a directory without a receipt, made by an older writer that stopped before
// its receipt, is that writer's litter and makes way.
core::Result<Json> begin_attempt(const fs::path& root, const fs::path& runtime, std::string_view digits,
                                 const std::string& project_id, const Json& plan,
                                 const PlannedFileWrite& planned, const std::string& before) {
  const fs::path directory = configuration_directory(runtime, digits);
  const std::string name = directory.filename().string();
  KIV_TRY_ASSIGN(platform::UniqueFd area, source::access::open_exact_directory(directory.parent_path()));
  KIV_TRY_ASSIGN(const std::optional<struct stat> entry, platform::entry_status(area.get(), name));
  if (entry) {
    KIV_TRY_ASSIGN(const std::optional<Json> receipt, stored_receipt(root, digits));
    if (receipt) {
      if (member_or_null(*receipt, "write_outcome") == Json("pending") &&
          member_or_null(*receipt, "id").is_string())
        return *receipt;
      const Json fresh = pending_receipt(project_id, plan, planned);
      KIV_TRY(write_receipt_file(directory, fresh));
      return fresh;
    }
    KIV_TRY(mutation::remove_unpublished_directory(area.get(), name));
  }
  const Json receipt = pending_receipt(project_id, plan, planned);
  KIV_TRY_ASSIGN(mutation::PreparingDirectory preparing, mutation::prepare_mutation_directory(root));
  KIV_TRY(mutation::write_new_file(preparing.fd(), "before.toml", before));
  KIV_TRY(mutation::write_new_file(preparing.fd(), "after.toml", planned.after_text));
  KIV_TRY(mutation::write_new_file(preparing.fd(), "receipt.json", core::json::pretty(receipt)));
  KIV_TRY(std::move(preparing).publish(name));
  return receipt;
}

// The locks every acceptance holds until it ends: one configuration at a
// time, and the source lock keeps every refresh and relocation out.
struct ConfigurationLocks {
  RuntimeLock runtime_lock;
  store::opening::StoreHandle store;
  store::sources::SourceLockGuard source_lock;
};

core::Result<ConfigurationLocks> take_locks(const fs::path& root, const fs::path& runtime) {
  KIV_TRY_ASSIGN(RuntimeLock runtime_lock,
                 acquire_runtime_lock(root.native(), "mutations", kConfigurationLockKey));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write_store(runtime / "state.db"));
  KIV_TRY_ASSIGN(store::sources::SourceLockGuard source_lock, store::sources::acquire_source_lock(store));
  if (mutation::entry_exists(root / source::indexer::kRelocationMarker))
    return core::fail(
        Error::source_conflict("source relocation pending; recover it before configuring sources"));
  return ConfigurationLocks{std::move(runtime_lock), std::move(store), std::move(source_lock)};
}

// With the manifest in place: re-index every source and record the outcome in
// the final receipt.
core::Result<SourceConfiguration> finish_attempt(ConfigurationLocks& locks, const fs::path& root,
                                                 const Manifest& manifest, const fs::path& directory,
                                                 Json receipt) {
  receipt["write_outcome"] = "applied";
  receipt["configuration_write_performed"] = true;
  SourceConfiguration out{.outcome = ConfigurationOutcome::Applied};
  auto index = source::indexer::refresh_sources_checked(
      locks.store, root, manifest, source::indexer::IndexMode::Refresh, locks.source_lock);
  if (!index) {
    receipt["index_error"] = core::codec::to_json(core::render_report(index.error()));
    out.indexed = core::fail(std::move(index.error()));
  } else {
    receipt["project_revision"] = index->project_revision;
    receipt["index"] = core::codec::to_json(*index);
    if (!index->ok)
      out.indexed = core::fail(Error::source_stale(
          "configuration applied with source issues; inspect the result and reindex after fixing affected "
          "sources"));
  }
  receipt["ok"] = out.indexed.has_value();
  receipt["recovery_directory"] = (fs::path(".kiv") / "mutations" / directory.filename()).string();
  KIV_TRY(write_receipt_file(directory, receipt));
  out.receipt = std::move(receipt);
  out.receipt_path = directory / "receipt.json";
  return out;
}

// The pending receipt of `digits` whose manifest an interrupted acceptance
// already replaced, stopping before it re-indexed: nullopt for any other state.
core::Result<std::optional<Json>> written_attempt(const fs::path& root, std::string_view digits) {
  KIV_TRY_ASSIGN(const std::optional<Json> receipt, stored_receipt(root, digits));
  if (!receipt || member_or_null(*receipt, "write_outcome") != Json("pending")) return std::optional<Json>{};
  KIV_TRY_ASSIGN(const std::optional<std::string> manifest,
                 read_optional_project_file(root, kManifestPath, kExplicitManifestCap));
  if (!manifest || member_or_null(*receipt, "after_fingerprint") != Json(fingerprint_text(*manifest)))
    return std::optional<Json>{};
  return receipt;
}

// The same acceptance again after it stopped between the manifest's
// replacement and its final receipt: the plan can no longer match (the
// manifest changed), so the receipt it left decides, under the locks.
core::Result<std::optional<SourceConfiguration>> finish_written_attempt(const fs::path& root,
                                                                        const std::string& expected) {
  auto digits = configuration_digits(expected);
  if (!digits || expected != "sha256:" + *digits) return std::nullopt;
  KIV_TRY_ASSIGN(const std::optional<Json> unlocked, written_attempt(root, *digits));
  if (!unlocked) return std::nullopt;
  KIV_TRY_ASSIGN(const fs::path runtime, resolve_project_root(root.native(), RootMode::Read));
  KIV_TRY_ASSIGN(ConfigurationLocks locks, take_locks(root, runtime));
  KIV_TRY_ASSIGN(const std::optional<Json> receipt, written_attempt(root, *digits));
  if (!receipt) return std::nullopt;
  KIV_TRY_ASSIGN(const Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(SourceConfiguration finished,
                 finish_attempt(locks, root, manifest, configuration_directory(runtime, *digits), *receipt));
  return finished;
}

core::Result<SourceConfiguration> accept(const fs::path& root, const SourceConfigureArgs& args,
                                         const Configuration& reviewed) {
  if (!args.expected_preview)
    return core::fail(Error::invalid_input(
        "source configure --accept requires --expected-preview from the reviewed preview"));
  KIV_TRY_ASSIGN(std::optional<SourceConfiguration> finished,
                 finish_written_attempt(root, *args.expected_preview));
  if (finished) return std::move(*finished);
  KIV_TRY(check_preview_fingerprint(reviewed.plan, *args.expected_preview));
  KIV_TRY(require_applicable_plan(reviewed.plan));
  KIV_TRY(refuse_read_only_directory(root));

  KIV_TRY_ASSIGN(const fs::path runtime, resolve_project_root(root.native(), RootMode::Read));
  // The accept is a write: a store of an older schema is upgraded first, as its preview's copy was.
  KIV_TRY(store::opening::upgrade_older_store(runtime / "state.db"));
  store::sources::ProjectRecord project;
  {
    KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_read(runtime / "state.db"));
    KIV_TRY_ASSIGN(project, source::project::find_project_by_root(store, root));
  }

  const Json& writes = reviewed.plan.value("writes", Json::array());
  const Json target = writes.is_array() && !writes.empty() && writes[0].is_object()
                          ? writes[0].value("after_text", Json())
                          : Json();
  if (!target.is_string())
    return core::fail(Error::invalid_input("configuration preview lacks its target text"));
  KIV_TRY_ASSIGN(const PlannedFileWrite planned,
                 plan_file_write(root, kManifestPath, target.get<std::string>()));
  if (planned.action == "no_change")
    return SourceConfiguration{.outcome = ConfigurationOutcome::NoChange,
                               .plan = reviewed.plan,
                               .project_id = project.id,
                               .project_revision = project.project_revision};

  KIV_TRY_ASSIGN(ConfigurationLocks locks, take_locks(root, runtime));
  KIV_TRY_ASSIGN(const Configuration locked, plan_configuration(root, args.manifest));
  KIV_TRY(check_preview_fingerprint(locked.plan, *args.expected_preview));
  KIV_TRY(require_applicable_plan(locked.plan));
  KIV_TRY_ASSIGN(const mutation::TargetMode manifest_mode, mutation::target_mode(runtime / "project.toml"));
  if (manifest_mode.read_only) return core::fail(Error::rule_violation("source configuration is read-only"));

  const std::string digits = preview_digits(reviewed.plan);
  KIV_TRY_ASSIGN(const std::optional<std::string> before,
                 read_optional_project_file(root, kManifestPath, kExplicitManifestCap));
  if (!before) return core::fail(Error::source_conflict("source manifest disappeared"));
  KIV_TRY_ASSIGN(const Json receipt,
                 begin_attempt(root, runtime, digits, project.id, reviewed.plan, planned, *before));
  KIV_TRY(replace_manifest(root, runtime, planned, receipt_id(receipt), manifest_mode.mode));
  return finish_attempt(locks, root, locked.manifest, configuration_directory(runtime, digits), receipt);
}

}  // namespace

fs::path configuration_directory(const fs::path& runtime, std::string_view digits) {
  return runtime / "mutations" / ("source-config-" + std::string(digits));
}

core::Result<std::string> configuration_digits(std::string_view fingerprint) {
  if (fingerprint.size() == 71 && fingerprint.starts_with("sha256:")) fingerprint.remove_prefix(7);
  bool hex = fingerprint.size() == 64;
  std::string digits;
  for (const char c : fingerprint) {
    hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!hex)
    return core::fail(Error::invalid_input("configuration receipt requires a SHA256 preview fingerprint"));
  return digits;
}

core::Result<SourceConfiguration> configure_sources(const fs::path& root, const SourceConfigureArgs& args) {
  KIV_TRY_ASSIGN(const Configuration reviewed, plan_configuration(root, args.manifest));
  if (args.accept) return accept(root, args, reviewed);
  return SourceConfiguration{.outcome = ConfigurationOutcome::Preview, .plan = reviewed.plan};
}

core::Result<ConfigurationStatus> inspect_configuration(const fs::path& root,
                                                        const SourceConfigureStatusArgs& args) {
  KIV_TRY_ASSIGN(const std::string digits, configuration_digits(args.preview_fingerprint));
  KIV_TRY_ASSIGN(std::optional<Json> receipt, stored_receipt(root, digits));
  if (!receipt) return core::fail(Error::not_found("configuration receipt"));
  KIV_TRY_ASSIGN(const std::optional<std::string> manifest,
                 read_optional_project_file(root, kManifestPath, kExplicitManifestCap));
  ConfigurationStatus status{.receipt = std::move(*receipt)};
  if (manifest) {
    const std::string fingerprint = fingerprint_text(*manifest);
    if (member_or_null(status.receipt, "after_fingerprint") == Json(fingerprint)) {
      status.observed = ObservedConfiguration::After;
    } else if (member_or_null(status.receipt, "before_fingerprint") == Json(fingerprint)) {
      status.observed = ObservedConfiguration::Before;
    }
    status.current_fingerprint = fingerprint;
  }
  return status;
}

}  // namespace kiv::runtime::onboarding
