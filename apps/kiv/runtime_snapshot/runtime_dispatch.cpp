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

core::Result<core::Json> check(std::string_view project, const runtime_args::Check& args) {
  // The project value as typed: a backup can be checked where no project is.
  KIV_TRY_ASSIGN(CheckedSnapshot checked,
                 verify_snapshot(resolve_backup_path(fs::path(project), args.backup)));
  KIV_TRY_ASSIGN(core::Json snapshot, serialize_snapshot_manifest(checked.snapshot));
  return core::Json{{"backup", checked.directory.string()},
                    {"phase", "verified"},
                    {"read_only", true},
                    {"snapshot", std::move(snapshot)},
                    {"target_matches_checked", false}};
}

core::Result<core::Json> run_on_project(std::string_view project, const RuntimeCommand& command) {
  // A missing acknowledgement is refused before anything is looked at.
  if (const auto* recover = std::get_if<runtime_args::RestoreRecover>(&command); recover && !recover->offline)
    return core::fail(core::Error::invalid_input("recovery requires explicit offline acknowledgement"));
  if (const auto* restoring = std::get_if<runtime_args::Restore>(&command); restoring && !restoring->offline)
    return core::fail(core::Error::invalid_input("restore requires explicit offline acknowledgement"));
  if (const auto* args = std::get_if<runtime_args::Check>(&command)) return check(project, *args);
  KIV_TRY_ASSIGN(const ProjectPaths paths, resolve_project(project));
  return std::visit(
      [&](const auto& args) -> core::Result<core::Json> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, runtime_args::Binding>) {
          return check_binding(paths.root, paths.state);
        } else if constexpr (std::is_same_v<T, runtime_args::Backup>) {
          return backup(paths.root, paths.state, BackupRequest{args.output, args.companion, args.source_sha});
        } else if constexpr (std::is_same_v<T, runtime_args::RestorePreview>) {
          return restore_preview(paths.root, paths.state, resolve_backup_path(paths.root, args.backup));
        } else if constexpr (std::is_same_v<T, runtime_args::Restore>) {
          return restore(paths.root, paths.state, resolve_backup_path(paths.root, args.backup),
                         args.expected_preview, args.offline);
        } else if constexpr (std::is_same_v<T, runtime_args::RestoreStatus>) {
          return restore_status(paths.state, args.id);
        } else if constexpr (std::is_same_v<T, runtime_args::RestoreRecover>) {
          return restore_recover(paths.root, paths.state, args.offline);
        } else {
          return core::fail(core::Error::invalid_input("runtime check needs no project"));
        }
      },
      command);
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

core::Status run(Frame& frame, const RuntimeCommand& command) {
  KIV_TRY_ASSIGN(const core::Json result, run_on_project(frame.globals.project, command));
  return frame.out.write(core::json::pretty(result) + "\n");
}

CommandOutcome run_runtime_command(const GlobalOptions& globals, const core::args::Matches& runtime) {
  auto command = read_runtime_command(runtime);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return run(frame, *command);
}

}  // namespace kiv::cli::runtime_snapshot
