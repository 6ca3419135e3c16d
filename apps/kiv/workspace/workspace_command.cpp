/*
 * Runs the workspace commands, which manage a credentials file in the project and exchange state
 * with a shared store. The table at the end maps each operation to its handler. The credential
 * handlers work on the local file alone. The others go through one template that loads the config,
 * opens the store and calls an Engine, whose overload for the argument type does the exchange and
 * prints the report. Publish, sync and drop print first and then fail if the report lists paths
 * they could not settle.
 */
#include "kiv/workspace/workspace_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/json/value.hpp"
#include "kiv/common/input_document.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/workspace/workspace_reports.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "workspace/credentials/workspace_credentials.hpp"
#include "workspace/exchange/drop.hpp"
#include "workspace/exchange/handoffs.hpp"
#include "workspace/exchange/open_store.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/exchange/sync.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::workspace::workspace_args::CredentialSet,
                  .fields = {field<&R::config>().defaulted(), field<&R::input>(),
                             field<&R::read_stdin>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::CredentialStatus,
                  .fields = {field<&R::config>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::CredentialClear,
                  .fields = {field<&R::config>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::HandoffPush,
                  .fields = {field<&R::config>().defaulted(), field<&R::file>(), field<&R::name>()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::HandoffPull,
                  .fields = {field<&R::config>().defaulted(), field<&R::outdir>()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::Status,
                  .fields = {field<&R::config>().defaulted(), field<&R::pointers>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::Publish,
                  .fields = {field<&R::config>().defaulted(), field<&R::dry_run>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::Sync,
                  .fields = {field<&R::config>().defaulted(), field<&R::handoff_outdir>()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::Drop,
                  .fields = {field<&R::config>().defaulted(), field<&R::paths>().defaulted()});
KIV_RECORD_LAYOUT(cli::workspace::workspace_args::VerifyIndex, .fields = {field<&R::config>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli::workspace {

namespace {

namespace ws = ::kiv::workspace;
using ws::state::ExchangeContext;
using Clock = std::chrono::steady_clock;

// Relative to the project directory. Setting, inspecting and clearing must all use this path, or
// one would miss what another stored.
constexpr std::string_view kCredentialsFile = ".kiv/workspace-credentials.json";
// Far above a key pair with the longest session token a provider issues.
constexpr uint64_t kMaxCredentialsInputBytes = 65536;

// Serves both input routes, so a file and standard input are refused in the same words. For 70000
// bytes it reads "credentials input is 70000 bytes; the limit is 65536".
core::Error credentials_too_large(uint64_t size) {
  return core::Error::invalid_input(
      fmt::format("credentials input is {} bytes; the limit is {}", size, kMaxCredentialsInputBytes));
}

// The credentials JSON from a file, read as every `--input` file is (a regular
// file, under a size cap), or from standard input under the same cap. Read
// without the secret screen, which would refuse real keys.
core::Result<std::string> credentials_input(const std::filesystem::path& project,
                                            const workspace_args::CredentialSet& set) {
  // The file wins when both sources are given; standard input is then left unread.
  if (set.input) {
    const InputDocumentRules rules{.limit = kMaxCredentialsInputBytes,
                                   .not_regular = "credential input must be a regular JSON file",
                                   .too_large = credentials_too_large,
                                   .screen = SecretScreen::Skip};
    return read_input_document(resolve_against(project, *set.input), project / ".kiv" / "state.db", rules);
  }
  if (set.read_stdin) {
    // Asks for one byte past the limit so that too much input can be told from just enough: 65536
    // bytes pass, while a longer stream comes back as 65537 and is refused. The size in that error
    // is therefore 65537 however long the stream is.
    KIV_TRY_ASSIGN(std::string bytes,
                   source::access::read_at_most(STDIN_FILENO, kMaxCredentialsInputBytes + 1));
    if (bytes.size() > kMaxCredentialsInputBytes) return core::fail(credentials_too_large(bytes.size()));
    return bytes;
  }
  // Reached when neither source was chosen.
  return core::fail(core::Error::invalid_input(
      "credential set reads from --input <path> or --stdin; values are not accepted as command arguments"));
}

// Shared by the status command and the JSON form of set. JSON carries the whole status record, so
// a field added to that record appears in the output and must not hold a secret. The text form
// tells only whether each key is there.
core::Status print_credential_status(Frame& frame, const ws::credentials::CredentialStatus& status) {
  if (frame.globals.json) return frame.out.write(core::codec::to_pretty_text(status) + "\n");
  // Absent credentials are an ordinary answer, not an error: the command succeeds once the line is
  // written.
  if (!status.present)
    return frame.out.write(fmt::format(
        "Workspace credentials: none at {} (run `kiv workspace credential set --stdin`)\n", status.path));
  std::string text = fmt::format("Workspace credentials: {}\n", status.path);
  // Labels are padded to 14 columns. The longest, session_token, has 13 letters, so the values
  // line up and at least one space separates them.
  auto line = [&](std::string_view label, std::string_view value) {
    text += fmt::format("  {:<14}{}\n", label, value);
  };
  line("access_key", status.access_key ? "present" : "absent");
  line("secret_key", status.secret_key ? "present" : "absent");
  line("session_token", status.session_token ? "present" : "absent");
  if (status.mode) line("file mode", *status.mode);
  // An incomplete pair adds a line but does not fail the command.
  if (!status.complete) text += "  incomplete: both access_key and secret_key are required\n";
  return frame.out.write(text);
}

// The one file of the project the credentials live in.
std::filesystem::path credentials_file(Frame& frame) {
  return project_directory(frame.globals.project) / kCredentialsFile;
}

// Carries out one exchange on an opened store and prints its report. The call operator is
// overloaded on the argument type, so run_exchange needs no switch, and a command without an
// overload does not compile. Frame and context are held by reference, so an Engine must not
// outlive the function that owns them.
struct Engine {
  Frame& frame;
  ExchangeContext& context;
  Clock::time_point started;

  template <class Report>
  core::Status print(const Report& report, const std::string& text) {
    return print_backend_line(frame.out, core::codec::to_json(report), context, started, frame.globals.json,
                              text);
  }

  core::Status operator()(const workspace_args::Status& status) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::status(context, status.pointers));
    return print(report, status_text(report));
  }

  core::Status operator()(const workspace_args::Publish& publish) {
    // A dry run ends with its report. Conflicts and contention turn into a failure only on the
    // real publish below.
    if (publish.dry_run) {
      KIV_TRY_ASSIGN(auto report, ws::exchange::publish_dry_run(context));
      return print(report, publish_text(report));
    }
    KIV_TRY_ASSIGN(auto report, ws::exchange::publish(context));
    // The report is printed before the checks, so the user sees what was done even when the
    // command then fails.
    KIV_TRY(print(report, publish_text(report)));
    // Conflicts are tested first: a report with one conflict and two contended paths fails with
    // the conflict message.
    if (!report.conflicts.empty()) return core::fail(conflict_message(report.conflicts, report.overtaken));
    if (!report.contended.empty()) return core::fail(contended_message(report.contended));
    return {};
  }

  core::Status operator()(const workspace_args::Sync& sync) {
    // A given directory is resolved against the workspace root. Without one, root /p gives
    // /p/infra/handoffs.
    const std::filesystem::path directory = sync.handoff_outdir
                                                ? resolve_against(context.root, *sync.handoff_outdir)
                                                : context.root / "infra" / "handoffs";
    KIV_TRY_ASSIGN(auto report, ws::exchange::sync(context, directory));
    KIV_TRY(print(report, sync_text(report)));
    if (!report.conflicts.empty()) return core::fail(conflict_message(report.conflicts));
    return {};
  }

  core::Status operator()(const workspace_args::Drop& drop) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::drop_paths(context, drop.paths));
    // Printed before the contention check, as in publish, so a partly finished drop still shows
    // its report.
    KIV_TRY(print(report, drop_text(report)));
    if (!report.contended.empty()) return core::fail(contended_message(report.contended));
    return {};
  }

  // The report's content is not examined here. The command fails only if the check itself or the
  // printing does.
  core::Status operator()(const workspace_args::VerifyIndex&) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::verify_index(context));
    return print(report, index_text(report));
  }

  core::Status operator()(const workspace_args::HandoffPush& push) {
    // The file is resolved against the workspace root, while the name is passed on as given.
    KIV_TRY_ASSIGN(auto report,
                   ws::exchange::push_handoff(context, resolve_against(context.root, push.file), push.name));
    return print(report, handoff_push_text(report));
  }

  core::Status operator()(const workspace_args::HandoffPull& pull) {
    KIV_TRY_ASSIGN(auto pulled,
                   ws::exchange::pull_handoffs(context, resolve_against(context.root, pull.outdir)));
    // The JSON here comes from handoff_pull_json and not from the record codec, so this bypasses
    // print and passes the same context, start time and output mode itself.
    return print_backend_line(frame.out, handoff_pull_json(pulled), context, started, frame.globals.json,
                              handoff_pull_text(pulled));
  }
};

// Opens the store this machine's config names and runs the command's exchange
// on it; the report's backend line counts its time from the opening.
template <class Args>
core::Status run_exchange(Frame& frame, const Args& args) {
  const std::filesystem::path project = project_directory(frame.globals.project);
  // The config path is resolved against the project directory, so the command finds the same file
  // from any working directory once that directory is absolute.
  KIV_TRY_ASSIGN(ws::config::WorkspaceConfig config,
                 ws::config::load(resolve_against(project, args.config), project));
  // Taken after the config is loaded and before the store is opened. If loading takes 5 ms,
  // opening 200 ms and the exchange 300 ms, about 500 ms are counted.
  const Clock::time_point started = Clock::now();
  KIV_TRY_ASSIGN(ExchangeContext context, open_exchange(config));
  Engine engine{frame, context, started};
  return engine(args);
}

}  // namespace

// Resolves symlinks and dot segments where the path exists. The error_code overload reports
// failure without throwing, and the path is then returned as given, possibly relative, so a later
// step meets the missing directory.
std::filesystem::path project_directory(std::string_view project) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(project), ec);
  if (ec) return std::filesystem::path(project);
  return canonical;
}

// The joined path is not normalised: ../x against /p stays /p/../x.
std::filesystem::path resolve_against(const std::filesystem::path& base, const std::filesystem::path& path) {
  return path.is_absolute() ? path : base / path;
}

core::Status run_credential_set(Frame& frame, const workspace_args::CredentialSet& args) {
  const std::filesystem::path project = project_directory(frame.globals.project);
  const std::filesystem::path file = project / kCredentialsFile;
  KIV_TRY_ASSIGN(const std::string bytes, credentials_input(project, args));
  // Parsed in full before anything is stored, so malformed input leaves existing credentials as
  // they were.
  auto credentials = core::codec::read_text<ws::credentials::Credentials>(bytes);
  if (!credentials)
    return core::fail(core::codec::mismatch_error(
        "credentials require JSON with access_key, secret_key and an optional session_token",
        credentials.error()));
  KIV_TRY(ws::credentials::store(file, *credentials));
  // The status is taken from the file after storing, so the answer describes what is now on disk
  // and not the input.
  KIV_TRY_ASSIGN(const auto status, ws::credentials::status(file));
  if (frame.globals.json) return print_credential_status(frame, status);
  return frame.out.write(
      fmt::format("Workspace credentials stored: {}\n  Nothing was echoed; inspect with `kiv workspace "
                  "credential status`.\n",
                  status.path));
}

// The arguments go unused because the file's place depends on the project alone.
core::Status run_credential_status(Frame& frame, const workspace_args::CredentialStatus&) {
  KIV_TRY_ASSIGN(const auto status, ws::credentials::status(credentials_file(frame)));
  return print_credential_status(frame, status);
}

core::Status run_credential_clear(Frame& frame, const workspace_args::CredentialClear&) {
  const std::filesystem::path file = credentials_file(frame);
  // Finding nothing to remove is a success: removed is false, and the JSON still names the path.
  KIV_TRY_ASSIGN(const bool removed, ws::credentials::clear(file));
  if (frame.globals.json)
    return frame.out.write(core::json::pretty(core::Json{{"path", file.string()}, {"removed", removed}}) +
                           "\n");
  return frame.out.write(removed ? fmt::format("Workspace credentials removed: {}\n", file.string())
                                 : std::string("Workspace credentials: nothing to remove\n"));
}

// This and the handlers below give the runner table a named function per command. The argument
// type alone selects the Engine overload.
core::Status run_status(Frame& frame, const workspace_args::Status& args) {
  return run_exchange(frame, args);
}
core::Status run_publish(Frame& frame, const workspace_args::Publish& args) {
  return run_exchange(frame, args);
}
core::Status run_sync(Frame& frame, const workspace_args::Sync& args) {
  return run_exchange(frame, args);
}
core::Status run_drop(Frame& frame, const workspace_args::Drop& args) {
  return run_exchange(frame, args);
}
core::Status run_verify_index(Frame& frame, const workspace_args::VerifyIndex& args) {
  return run_exchange(frame, args);
}
core::Status run_handoff_push(Frame& frame, const workspace_args::HandoffPush& args) {
  return run_exchange(frame, args);
}
core::Status run_handoff_pull(Frame& frame, const workspace_args::HandoffPull& args) {
  return run_exchange(frame, args);
}

namespace {

using runtime::operations::Operation;
using namespace workspace_args;

// Each row ties an operation to its argument record and handler. The handler must accept exactly
// that record type.
constexpr OperationRunner kWorkspaceRunners[] = {
    runs<Operation::WorkspaceCredentialSet, CredentialSet, workspace::run_credential_set>(),
    runs<Operation::WorkspaceCredentialStatus, CredentialStatus, workspace::run_credential_status>(),
    runs<Operation::WorkspaceCredentialClear, CredentialClear, workspace::run_credential_clear>(),
    runs<Operation::WorkspaceStatus, Status, workspace::run_status>(),
    runs<Operation::WorkspacePublish, Publish, workspace::run_publish>(),
    runs<Operation::WorkspaceSync, Sync, workspace::run_sync>(),
    runs<Operation::WorkspaceDrop, Drop, workspace::run_drop>(),
    runs<Operation::WorkspaceVerifyIndex, VerifyIndex, workspace::run_verify_index>(),
    runs<Operation::WorkspaceHandoffPush, HandoffPush, workspace::run_handoff_push>(),
    runs<Operation::WorkspaceHandoffPull, HandoffPull, workspace::run_handoff_pull>(),
};
// Evaluated at compile time, so a table the check rejects stops the build.
static_assert(rows_of_tree(kWorkspaceRunners, "workspace"));

}  // namespace

// The array has static storage, so the span stays valid for the whole run. The array is private to
// this unit, and callers reach it through this function.
std::span<const OperationRunner> workspace_runners() {
  return kWorkspaceRunners;
}

}  // namespace kiv::cli::workspace
