#include "kiv/runtime_snapshot/runtime_dispatch.hpp"

#include <system_error>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/runtime_snapshot/runtime_backup.hpp"
#include "kiv/runtime_snapshot/runtime_capture.hpp"
#include "kiv/runtime_snapshot/runtime_restore.hpp"
#include "kiv/runtime_snapshot/snapshot_check.hpp"
#include "kiv/runtime_snapshot/snapshot_files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kConfigurationCap = 65536;

struct ProjectPaths {
  fs::path root;
  fs::path state;
};

core::Result<ProjectPaths> resolve_project(std::string_view project) {
  KIV_TRY_ASSIGN(fs::path state, resolve_project_root(project, RootMode::Read));
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(project), ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(project), ec.value()));
  KIV_TRY(source::access::open_exact_directory(state));
  return ProjectPaths{std::move(root), std::move(state)};
}

core::Json project_value(const store::sources::ProjectRecord& project) {
  return core::Json{
      {"id", project.id},
      {"external_key", project.external_key},
      {"name", project.name},
      {"root", project.root},
      {"authority_mode", "source_first"},  // the only mode the store accepts
      {"current_branch_id",
       project.current_branch_id ? core::Json(*project.current_branch_id) : core::Json()},
      {"project_revision", project.project_revision},
  };
}

// The result as pretty JSON, with or without --json.
core::Status print_result(Frame& frame, const core::Result<core::Json>& result) {
  if (!result) return core::fail(result.error());
  return frame.out.write(core::json::pretty(*result) + "\n");
}

// Resolves the project, then prints what `work` answers on it.
template <class Work>
core::Status run_on_project(Frame& frame, Work work) {
  KIV_TRY_ASSIGN(const ProjectPaths paths, resolve_project(frame.globals.project));
  return print_result(frame, work(paths));
}

// A restore that may write is refused before anything is looked at unless
// the caller acknowledged that every client is stopped.
core::Status require_offline(bool offline, std::string_view message) {
  if (offline) return {};
  return core::fail(core::Error::invalid_input(std::string(message)));
}

}  // namespace

core::Result<core::Json> check_binding(const fs::path& root, const fs::path& state_directory) {
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                 store::opening::open_read_snapshot(state_directory / "state.db", kPayloadCap));
  KIV_TRY_ASSIGN(const auto project, store::sources::find_project_by_root(copy, root));
  KIV_TRY_ASSIGN(const auto diagnosis, store::opening::doctor_check(copy.connection));
  if (!diagnosis.ok) return core::fail(core::Error::storage("snapshot database integrity check failed"));
  KIV_TRY_ASSIGN(const SourceCapture capture, capture_sources(copy, root));
  KIV_TRY_ASSIGN(const ProgramCopy program, executing_program_identity());
  KIV_TRY_ASSIGN(const std::string configuration,
                 read_bounded_file(state_directory / std::string(kProjectConfiguration), kConfigurationCap));
  core::Json sources = core::Json::array();
  for (const CapturedSource& source : capture.sources) sources.push_back(core::codec::to_json(source.row));
  core::Json report{
      {"configuration_fingerprint", core::hash::sha256_fingerprint(configuration)},
      {"management_binding_rewritten", false},
      {"program", core::codec::to_json(program.program)},
      {"project", project_value(project)},
      {"read_only", true},
      {"schema_version", diagnosis.schema_version},
      {"source_currentness_verified", true},
      {"source_state_fingerprint", capture.source_state_fingerprint},
      {"sources", std::move(sources)},
      {"version", kFormatVersion},
  };
  if (!core::json::texts_are_utf8(report))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return report;
}

fs::path resolve_backup_path(const fs::path& base, std::string_view backup) {
  const fs::path given{std::string(backup)};
  return given.is_absolute() ? given : base / given;
}

core::Status run_binding(Frame& frame, const runtime_args::Binding&) {
  return run_on_project(frame,
                        [](const ProjectPaths& paths) { return check_binding(paths.root, paths.state); });
}

core::Status run_backup(Frame& frame, const runtime_args::Backup& args) {
  return run_on_project(frame, [&](const ProjectPaths& paths) {
    return backup(paths.root, paths.state, BackupRequest{args.output, args.companion, args.source_sha});
  });
}

core::Status run_check(Frame& frame, const runtime_args::Check& args) {
  // The project value as typed: a backup can be checked where no project is.
  KIV_TRY_ASSIGN(CheckedSnapshot checked,
                 verify_snapshot(resolve_backup_path(fs::path(frame.globals.project), args.backup)));
  KIV_TRY_ASSIGN(core::Json snapshot, serialize_snapshot_manifest(checked.snapshot));
  return print_result(frame, core::Json{{"backup", checked.directory.string()},
                                        {"phase", "verified"},
                                        {"read_only", true},
                                        {"snapshot", std::move(snapshot)},
                                        {"target_matches_checked", false}});
}

core::Status run_restore_preview(Frame& frame, const runtime_args::RestorePreview& args) {
  return run_on_project(frame, [&](const ProjectPaths& paths) {
    return restore_preview(paths.root, paths.state, resolve_backup_path(paths.root, args.backup));
  });
}

core::Status run_restore(Frame& frame, const runtime_args::Restore& args) {
  KIV_TRY(require_offline(args.offline, "restore requires explicit offline acknowledgement"));
  return run_on_project(frame, [&](const ProjectPaths& paths) {
    return restore(paths.root, paths.state, resolve_backup_path(paths.root, args.backup),
                   args.expected_preview, args.offline);
  });
}

core::Status run_restore_status(Frame& frame, const runtime_args::RestoreStatus& args) {
  return run_on_project(frame,
                        [&](const ProjectPaths& paths) { return restore_status(paths.state, args.id); });
}

core::Status run_restore_recover(Frame& frame, const runtime_args::RestoreRecover& args) {
  KIV_TRY(require_offline(args.offline, "recovery requires explicit offline acknowledgement"));
  return run_on_project(frame, [&](const ProjectPaths& paths) {
    return restore_recover(paths.root, paths.state, args.offline);
  });
}

}  // namespace kiv::cli::runtime_snapshot
