// Store calls of the command line alone: the execution commands, which no tool offers, hide the nonce.
#include "kiv/execution/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/codec/record.hpp"
#include "core/execution/external_report.hpp"
#include "kiv/execution/dispatch.hpp"
#include "kiv/execution/worker.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/execution/execution_operations.hpp"
#include "source/access/exact_read.hpp"
#include "store/events/withheld_nonce.hpp"

namespace kiv::cli::execution {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::execution::PreparedExecution;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;
using store::executions::Execution;

// Part of every answer of run, because run does not wait for the command and so cannot show its
// outcome.
constexpr std::string_view kRunNote =
    "Use execution show to read the recorded outcome. Repeating a key never starts a second command.";

// An execution as the commands print it. The supervisor's nonce is its only
// proof of identity, so it is withheld here as in every read of the event log.
Json execution_json(const Execution& execution) {
  // The nonce is taken out of the JSON value only; the execution passed in keeps it. Code here
  // that prints an execution should go through this function.
  Json value = core::codec::to_json(execution);
  store::events::withhold_worker_nonce(value);
  return value;
}

// A report event as the commands print it; null when there is none.
Json event_json(const std::optional<store::events::EventRecord>& event) {
  return event ? runtime::events::event_to_value(*event) : Json(nullptr);
}

// Passes true where the event commands pass the --json flag, so JSON is chosen whatever the user
// gave, and the text form can stay empty.
core::Status print(Frame& frame, const Json& value) {
  return emit_output(frame.out, value, {}, true);
}

// `.gitignore` of the runtime folder: made once, never rewritten, so Git
// ignores the logs and results of every execution.
core::Status ensure_runtime_ignore(const fs::path& root) {
  const fs::path folder = root / ".kiv" / std::string(kLockFolder);
  // The file is created relative to this open directory, so renaming the folder in between cannot
  // lead the creation elsewhere.
  KIV_TRY_ASSIGN(const platform::UniqueFd directory, source::access::open_exact_directory(folder));
  // O_EXCL makes the test for an existing file and its creation one step, so of several processes
  // only one creates it. It also refuses a symbolic link at that name. The mode 0666 is narrowed
  // by the process's umask.
  platform::UniqueFd file(
      ::openat(directory.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    // An existing file counts as success whatever it contains, so a user's own edits stay.
    if (errno == EEXIST) return {};
    return core::fail(
        core::Error::storage("creating execution runtime ignore: " + platform::system_error_text(errno)));
  }
  // The pattern matches every name in the folder, the .gitignore itself included.
  KIV_TRY(platform::write_all(file.get(), "*\n"));
  return platform::fsync_fd(file.get());
}

// Under the key's runtime lock: `.kiv/executions/.gitignore` made once, the
// project refreshed, and the key's execution found or registered by
// `register_key` on the opened project. The lock is held to the end of the
// registration: the lookup and the write are one step for every other `run`
// or `register` of this key.
template <class Register>
core::Result<PreparedExecution> prepare_execution(const fs::path& root, const std::string& key,
                                                  Register&& register_key) {
  // The lock must stay a named local: a temporary would be released at once. Locals are destroyed
  // in reverse order, so the project opened below goes away before the lock does.
  KIV_TRY_ASSIGN(const RuntimeLock lock, acquire_runtime_lock(root.native(), kLockFolder, "key:" + key));
  KIV_TRY(ensure_runtime_ignore(root));
  // No expected revision is passed, unlike in an event append, where the caller names one.
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_refreshed_write(root.native(), std::nullopt, runtime::WritePurpose::Write,
                                      MissingDatabase::InitializeFirst));
  return register_key(read);
}

}  // namespace

core::Status run_run(Frame& frame, const fs::path& root, const execution_args::Run& args,
                     HandlerOf<Operation::ExecutionRun> handler) {
  // When this returns, the registration is done and the key's lock is released, so the worker is
  // started outside the lock. The lambda may capture by reference because it is called before
  // prepare_execution returns.
  KIV_TRY_ASSIGN(PreparedExecution prepared, prepare_execution(root, args.key, [&](ProjectRead& read) {
                   return handler(read.store, read.project.id, root, args);
                 }));
  std::optional<std::string> dispatch_error;
  // Only the call that registered the key starts a worker. A repeated key finds the existing
  // execution and prints it with created false.
  if (prepared.created) {
    // Two kinds of failure meet here. An error result ends the command without output, while a
    // failed spawn arrives as text and is printed beside the execution. The execution is already
    // registered in both cases.
    KIV_TRY_ASSIGN(dispatch_error, dispatch_worker(root, prepared.execution.id));
  }
  // A new execution whose worker started gives dispatch_requested true and a null error. A failed
  // spawn gives false with the error text, and a repeated key gives false with null.
  return print(frame, Json{{"created", prepared.created},
                           {"dispatch_error", dispatch_error ? Json(*dispatch_error) : Json(nullptr)},
                           {"dispatch_requested", prepared.created && !dispatch_error},
                           {"execution", execution_json(prepared.execution)},
                           {"note", kRunNote}});
}

// Shares the keyed registration with run but starts no worker. The outcome_verified member is a
// constant, as nothing in this function looks at an outcome.
core::Status run_register(Frame& frame, const fs::path& root, const execution_args::Register& args,
                          HandlerOf<Operation::ExecutionRegister> handler) {
  KIV_TRY_ASSIGN(PreparedExecution prepared, prepare_execution(root, args.key, [&](ProjectRead& read) {
                   return handler(read.store, read.project.id, root, args);
                 }));
  return print(frame, Json{{"created", prepared.created},
                           {"execution", execution_json(prepared.execution)},
                           {"outcome_verified", false}});
}

core::Status run_report(Frame& frame, const fs::path& root, const execution_args::Report& args,
                        HandlerOf<Operation::ExecutionReport> handler) {
  // An absolute path stays as it is; a relative one is the project's.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(root / args.input, kMaxExternalReportBytes,
                                                 root / ".kiv" / "state.db"));
  // The report is read and checked before the project is opened, so a malformed one fails without
  // opening the project for writing.
  auto report = core::execution::read_external_execution_report(bytes);
  if (!report) return core::fail(core::codec::mismatch_error(invalid_report_error().text, report.error()));
  // Opens the project without the refresh that run and register ask for, which is what
  // source_refresh_performed false says below.
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(root.native(), MissingDatabase::InitializeFirst));
  KIV_TRY_ASSIGN(const runtime::execution::RecordedReport recorded,
                 handler(read.store, read.project.id, args.expected_revision, *report));
  // The constants ok and receipt_recorded can be true here because a failed step has already
  // returned its error.
  return print(frame, Json{{"created", recorded.written.created},
                           {"event", runtime::events::event_to_value(recorded.written.event)},
                           {"ok", true},
                           {"outcome_verified", false},
                           {"project_revision", recorded.project_revision},
                           {"receipt_recorded", true},
                           {"source_refresh_performed", false},
                           {"source_write_performed", false},
                           {"validation_basis", "host_supplied_report"}});
}

// A key without a report is not an error: found is then false and event is null.
core::Status run_report_status(Frame& frame, const fs::path& root, const execution_args::ReportStatus& args,
                               HandlerOf<Operation::ExecutionReportStatus> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(root.native()));
  KIV_TRY_ASSIGN(auto event, handler(opened_read(read), args.key));
  return print(frame, Json{{"event", event_json(event)},
                           {"found", event.has_value()},
                           {"ok", true},
                           {"outcome_verified", false},
                           {"project_revision", read.project.project_revision},
                           {"side_effects_performed", false},
                           {"validation_basis", "host_supplied_report"}});
}

core::Status run_list(Frame& frame, const fs::path& root, const execution_args::List& args,
                      HandlerOf<Operation::ExecutionList> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(root.native()));
  KIV_TRY_ASSIGN(const std::vector<Execution> executions, handler(opened_read(read), args.work));
  // Starts as an array, so that a project without matching executions prints [] and not null.
  Json listed = Json::array();
  for (const Execution& execution : executions) listed.push_back(execution_json(execution));
  return print(frame, Json{{"executions", std::move(listed)}, {"live_verification_performed", false}});
}

// An execution without an external report still prints the external_report member, as null, so
// readers can rely on the key.
core::Status run_show(Frame& frame, const fs::path& root, const execution_args::Show& args,
                      HandlerOf<Operation::ExecutionShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(root.native()));
  KIV_TRY_ASSIGN(const runtime::execution::ShownExecution shown, handler(opened_read(read), args.id));
  return print(frame, Json{{"execution", execution_json(shown.execution)},
                           {"external_report", event_json(shown.external_report)},
                           {"live_verification_performed", false}});
}

// Prints the observation and any external report, but not the execution record that show prints.
core::Status run_inspect(Frame& frame, const fs::path& root, const execution_args::Inspect& args,
                         HandlerOf<Operation::ExecutionInspect> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(root.native()));
  KIV_TRY_ASSIGN(const runtime::execution::InspectedExecution inspected, handler(opened_read(read), args.id));
  return print(frame, Json{{"external_report", event_json(inspected.external_report)},
                           {"observation", core::codec::to_json(inspected.observation)},
                           {"side_effects_performed", false}});
}

// The receiving end of dispatch_worker, which starts the program with these arguments. The frame
// is unnamed because nothing is printed, and the worker's status becomes that of the command.
core::Status run_supervisor(Frame&, const fs::path& root, const execution_args::Worker& args,
                            HandlerOf<Operation::ExecutionWorker> handler) {
  return run_worker(root, args.id, handler);
}

// Kept as a function of its own so that the message text has a single source.
core::Error invalid_report_error() {
  return core::Error::invalid_input("invalid external execution report JSON");
}

}  // namespace kiv::cli::execution
