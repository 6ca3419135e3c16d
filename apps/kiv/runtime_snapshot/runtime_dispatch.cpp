/*
 * Each run_ function follows one path: turn the project argument into directories, call the
 * handler it was given, build a JSON value from the answer and write it to the frame's output. A
 * failure on the way comes back as an error status and no report is written. The check skips the
 * project step, and restore and recovery first demand the offline acknowledgement. The helpers in
 * the unnamed namespace hold these shared steps and the report shapes, in which several fields are
 * fixed literals rather than answers of the handler.
 */
#include "kiv/runtime_snapshot/runtime_dispatch.hpp"

#include <system_error>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/project_root.hpp"
#include "platform/system_error.hpp"
#include "runtime/runtime_snapshot/runtime_backup.hpp"
#include "runtime/runtime_snapshot/runtime_binding.hpp"
#include "runtime/runtime_snapshot/runtime_restore.hpp"
#include "runtime/runtime_snapshot/snapshot_check.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

// `root` is the canonical form of the project argument and `state` the directory
// resolve_project_root found for it. Handlers that need both take them in this order; as both are
// plain paths, the compiler would not notice a swap.
struct ProjectPaths {
  fs::path root;
  fs::path state;
};

// The state directory is settled first, so a project that resolve_project_root refuses fails with
// that error before the path itself is canonicalized.
core::Result<ProjectPaths> resolve_project(std::string_view project) {
  KIV_TRY_ASSIGN(fs::path state, resolve_project_root(project, RootMode::Read));
  std::error_code ec;
  // canonical follows symlinks and needs an existing path. This overload reports failure through
  // `ec` instead of throwing, so `ec` has to be checked before `root` is used.
  fs::path root = fs::canonical(fs::path(project), ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(project), ec.value()));
  // The opened directory is not kept: the call only proves that `state` can be opened, and its
  // error ends the resolution.
  KIV_TRY(source::access::open_exact_directory(state));
  return ProjectPaths{std::move(root), std::move(state)};
}

// The result as pretty JSON, with or without --json.
core::Status print_result(Frame& frame, const core::Result<core::Json>& result) {
  // An error is handed back rather than rendered as JSON, so the output stays untouched on
  // failure.
  if (!result) return core::fail(result.error());
  return frame.out.write(core::json::pretty(*result) + "\n");
}

// Resolves the project, then prints what `work` answers on it.
template <class Work>
core::Status run_on_project(Frame& frame, Work work) {
  // `paths` outlives the call of `work`, so the lambdas may take it by reference. When resolution
  // fails, `work` is not run.
  KIV_TRY_ASSIGN(const ProjectPaths paths, resolve_project(frame.globals.project));
  return print_result(frame, work(paths));
}

// A project without a current branch still gets the `current_branch_id` key, with an empty Json
// value, so the object has the same keys for every project.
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

// The binding report; a path that is not UTF-8 cannot be reported.
core::Result<core::Json> binding_value(const runtime::runtime_snapshot::Binding& binding) {
  // Starting from an explicit array keeps `sources` an array even when the binding lists none.
  core::Json sources = core::Json::array();
  for (const store::records::Source& source : binding.sources)
    sources.push_back(core::codec::to_json(source));
  // The three boolean fields are constants that nothing here examines. They describe how the
  // handler works, so a change there has to be matched here.
  core::Json report{
      {"configuration_fingerprint", binding.configuration_fingerprint},
      {"management_binding_rewritten", false},
      {"program", core::codec::to_json(binding.program)},
      {"project", project_value(binding.project)},
      {"read_only", true},
      {"schema_version", binding.schema_version},
      {"source_currentness_verified", true},
      {"source_state_fingerprint", binding.source_state_fingerprint},
      {"sources", std::move(sources)},
      {"version", runtime::runtime_snapshot::kFormatVersion},
  };
  // Checked once on the finished report, which covers the texts of the program, the project and
  // the sources together.
  if (!core::json::texts_are_utf8(report))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return report;
}

// Serializing the manifest can fail. The handler has already finished by then, so such an error
// concerns the report and undoes nothing of the backup.
core::Result<core::Json> backup_value(const runtime::runtime_snapshot::SealedBackup& sealed) {
  KIV_TRY_ASSIGN(core::Json snapshot,
                 runtime::runtime_snapshot::serialize_snapshot_manifest(sealed.snapshot));
  return core::Json{
      {"backup", sealed.directory.string()},
      // Earlier restores' journals are captured; their rollback and staged stores (whole databases) are not.
      {"excluded",
       "external artifacts, host-owned state outside .kiv, unregistered business files, transient locks, "
       "rollback and staged stores of earlier restores"},
      {"management_binding_rewritten", false},
      {"phase", "completed"},
      {"scope", "registered_sources_and_persistent_kiv_runtime"},
      {"snapshot", std::move(snapshot)},
      {"source_sha_provenance", "caller_assertion_only"},
  };
}

// Shared by run_restore and run_restore_recover, so both print the same shape. The id fields, the
// revision and the two paths come from the completion; the phase, the two overwritten flags and
// the next action are constants.
core::Json completion_value(const runtime::runtime_snapshot::RestoreCompletion& completed) {
  return core::Json{
      {"phase", "completed"},
      {"restore_id", completed.restore_id},
      {"project_id", completed.project_id},
      {"project_revision", completed.project_revision},
      {"receipt", completed.receipt.string()},
      {"rollback", completed.rollback.string()},
      {"source_files_overwritten", false},
      {"known_runtime_files_overwritten", false},
      {"next_action",
       "Restart clients, inspect doctor findings and explicitly compile fresh context; do not replay old "
       "host "
       "requests."},
  };
}

// A restore that may write is refused before anything is looked at unless
// the caller acknowledged that every client is stopped.
core::Status require_offline(bool offline, std::string_view message) {
  if (offline) return {};
  return core::fail(core::Error::invalid_input(std::string(message)));
}

}  // namespace

// With base `/p`, `b/1` gives `/p/b/1` and `/b/1` stays as it is. The result is neither normalized
// nor checked for existence: `../b` gives `/p/../b`.
fs::path resolve_backup_path(const fs::path& base, std::string_view backup) {
  const fs::path given{std::string(backup)};
  return given.is_absolute() ? given : base / given;
}

// The arguments record is left unnamed because the handler needs nothing beyond the two project
// directories.
core::Status run_binding(Frame& frame, const runtime_args::Binding&,
                         HandlerOf<Operation::RuntimeBinding> handler) {
  // The return type is spelled out because the lambda has two kinds of exit, the error return
  // inside KIV_TRY_ASSIGN and the report, and both must convert to one Result.
  return run_on_project(frame, [&](const ProjectPaths& paths) -> core::Result<core::Json> {
    KIV_TRY_ASSIGN(const runtime::runtime_snapshot::Binding binding, handler(paths.root, paths.state));
    return binding_value(binding);
  });
}

// `args.output` goes to the handler as given and not through resolve_backup_path, so how a
// relative output is read is up to the handler.
core::Status run_backup(Frame& frame, const runtime_args::Backup& args,
                        HandlerOf<Operation::RuntimeBackup> handler) {
  return run_on_project(frame, [&](const ProjectPaths& paths) -> core::Result<core::Json> {
    // BackupRequest is filled by position, so output, companion and source SHA must stay in the
    // order of its fields.
    KIV_TRY_ASSIGN(
        const runtime::runtime_snapshot::SealedBackup sealed,
        handler(paths.root, paths.state,
                runtime::runtime_snapshot::BackupRequest{args.output, args.companion, args.source_sha}));
    return backup_value(sealed);
  });
}

// The base is not made canonical either: project `.` and backup `b` give `./b`, which is read from
// the current directory.
core::Status run_check(Frame& frame, const runtime_args::Check& args,
                       HandlerOf<Operation::RuntimeCheck> handler) {
  // The project value as typed: a backup can be checked where no project is.
  KIV_TRY_ASSIGN(runtime::runtime_snapshot::CheckedSnapshot checked,
                 handler(resolve_backup_path(fs::path(frame.globals.project), args.backup)));
  KIV_TRY_ASSIGN(core::Json snapshot,
                 runtime::runtime_snapshot::serialize_snapshot_manifest(checked.snapshot));
  // `target_matches_checked` is a constant false, as the handler receives only the backup path and
  // has no project to compare it with.
  return print_result(frame, core::Json{{"backup", checked.directory.string()},
                                        {"phase", "verified"},
                                        {"read_only", true},
                                        {"snapshot", std::move(snapshot)},
                                        {"target_matches_checked", false}});
}

// The handler already answers with the JSON to print, so the lambda passes it on without building
// a report. No offline acknowledgement is asked for.
core::Status run_restore_preview(Frame& frame, const runtime_args::RestorePreview& args,
                                 HandlerOf<Operation::RuntimeRestorePreview> handler) {
  return run_on_project(frame, [&](const ProjectPaths& paths) {
    // A relative backup is joined to the canonical project root, the same base run_restore uses,
    // so one argument names the same backup in the preview and in the restore.
    return handler(paths.root, paths.state, resolve_backup_path(paths.root, args.backup), nullptr);
  });
}

core::Status run_restore(Frame& frame, const runtime_args::Restore& args,
                         HandlerOf<Operation::RuntimeRestore> handler) {
  KIV_TRY(require_offline(args.offline, "restore requires explicit offline acknowledgement"));
  return run_on_project(frame, [&](const ProjectPaths& paths) -> core::Result<core::Json> {
    // `args.offline` is true by now, since require_offline would have returned otherwise. The
    // expected preview is passed on as given; nothing here compares it.
    KIV_TRY_ASSIGN(const runtime::runtime_snapshot::RestoreCompletion completed,
                   handler(paths.root, paths.state, resolve_backup_path(paths.root, args.backup),
                           args.expected_preview, args.offline));
    return completion_value(completed);
  });
}

// The handler takes only the state directory and the id, yet the project must still resolve in
// full before it is called.
core::Status run_restore_status(Frame& frame, const runtime_args::RestoreStatus& args,
                                HandlerOf<Operation::RuntimeRestoreStatus> handler) {
  return run_on_project(frame, [&](const ProjectPaths& paths) -> core::Result<core::Json> {
    KIV_TRY_ASSIGN(const runtime::runtime_snapshot::RestoreState state, handler(paths.state, args.id));
    // `receipt` holds the journal as a JSON value here, while completion_value puts a path under
    // the same key, so a reader of the output cannot treat the two alike.
    return core::Json{{"read_only", true},
                      {"pending", state.pending},
                      {"receipt", runtime::runtime_snapshot::restore_journal_to_value(state.journal)}};
  });
}

// The handler gets no backup path and no restore id, so what is to be recovered has to be found
// from the project's two directories.
core::Status run_restore_recover(Frame& frame, const runtime_args::RestoreRecover& args,
                                 HandlerOf<Operation::RuntimeRestoreRecover> handler) {
  KIV_TRY(require_offline(args.offline, "recovery requires explicit offline acknowledgement"));
  return run_on_project(frame, [&](const ProjectPaths& paths) -> core::Result<core::Json> {
    KIV_TRY_ASSIGN(const runtime::runtime_snapshot::RestoreCompletion completed,
                   handler(paths.root, paths.state, args.offline));
    return completion_value(completed);
  });
}

}  // namespace kiv::cli::runtime_snapshot
