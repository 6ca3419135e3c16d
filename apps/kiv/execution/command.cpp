#include "kiv/execution/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/codec/record.hpp"
#include "core/execution/external_report.hpp"
#include "kiv/execution/dispatch.hpp"
#include "kiv/execution/revision_retry.hpp"
#include "kiv/execution/worker.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/execution/execution_operations.hpp"
#include "source/access/exact_read.hpp"
#include "store/events/withheld_nonce.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::execution {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;
using store::executions::Execution;
using store::executions::ExecutionExecutor;
using store::executions::ExecutionIntent;

constexpr std::string_view kRunNote =
    "Use execution show to read the recorded outcome. Repeating a key never starts a second command.";
constexpr std::string_view kKeyConflict =
    "operation key belongs to different work, branch or intent; use a new key for a new operation";

// An execution as the commands print it. The supervisor's nonce is its only
// proof of identity, so it is withheld here as in every read of the event log.
Json execution_json(const Execution& execution) {
  Json value = core::codec::to_json(execution);
  store::events::withhold_worker_nonce(value);
  return value;
}

// A report event as the commands print it; null when there is none.
Json event_json(const std::optional<store::events::EventRecord>& event) {
  return event ? runtime::events::event_to_value(*event) : Json(nullptr);
}

core::Status print(Frame& frame, const Json& value) {
  return emit_output(frame.out, value, {}, true);
}

// `.gitignore` of the runtime folder: made once, never rewritten, so Git
// ignores the logs and results of every execution.
core::Status ensure_runtime_ignore(const fs::path& root) {
  const fs::path folder = root / ".kiv" / std::string(kLockFolder);
  KIV_TRY_ASSIGN(const platform::UniqueFd directory, source::access::open_exact_directory(folder));
  platform::UniqueFd file(
      ::openat(directory.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) {
    if (errno == EEXIST) return {};
    return core::fail(
        core::Error::storage("creating execution runtime ignore: " + platform::system_error_text(errno)));
  }
  KIV_TRY(platform::write_all(file.get(), "*\n"));
  return platform::fsync_fd(file.get());
}

bool same_operation(const Execution& stored, const ExecutionIntent& intent,
                    const store::sessions::SessionRecord& session) {
  return session.work_item_id && intent_equals(stored.intent, intent) &&
         stored.work_item_id == *session.work_item_id && stored.branch_id == session.branch_id;
}

ExecutionIntent intent_of(const fs::path& root, std::string key, std::string purpose,
                          ExecutionExecutor executor, std::vector<std::string> command,
                          std::optional<std::string> reference) {
  return {.operation_key = std::move(key),
          .purpose = std::move(purpose),
          .executor = executor,
          .command = std::move(command),
          .cwd = source::access::path_label(root),
          .external_reference = std::move(reference)};
}

}  // namespace

core::Status run_run(Frame& frame, const fs::path& root, const execution_args::Run& args) {
  KIV_TRY_ASSIGN(PreparedExecution prepared,
                 prepare_execution(root, args.session,
                                   intent_of(root, args.key, args.purpose, ExecutionExecutor::ManagedLocal,
                                             args.command, std::nullopt)));
  std::optional<std::string> dispatch_error;
  if (prepared.created) {
    KIV_TRY_ASSIGN(dispatch_error, dispatch_worker(root, prepared.execution.id));
  }
  return print(frame, Json{{"created", prepared.created},
                           {"dispatch_error", dispatch_error ? Json(*dispatch_error) : Json(nullptr)},
                           {"dispatch_requested", prepared.created && !dispatch_error},
                           {"execution", execution_json(prepared.execution)},
                           {"note", kRunNote}});
}

core::Status run_register(Frame& frame, const fs::path& root, const execution_args::Register& args) {
  KIV_TRY_ASSIGN(PreparedExecution prepared,
                 prepare_execution(root, args.session,
                                   intent_of(root, args.key, args.purpose, ExecutionExecutor::External, {},
                                             args.reference)));
  return print(frame, Json{{"created", prepared.created},
                           {"execution", execution_json(prepared.execution)},
                           {"outcome_verified", false}});
}

core::Status run_report(Frame& frame, const fs::path& root, const execution_args::Report& args) {
  // An absolute path stays as it is; a relative one is the project's.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(root / args.input, kMaxExternalReportBytes));
  auto report = core::execution::read_external_execution_report(bytes);
  if (!report) return core::fail(core::codec::mismatch_error(invalid_report_error().text, report.error()));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(root.native(), false));
  KIV_TRY_ASSIGN(const store::executions::ReportWrite written,
                 store::executions::report_external_execution(read.store, read.project.id,
                                                              args.expected_revision, *report));
  KIV_TRY_ASSIGN(const auto project, store::sources::find_project_by_id(read.store, read.project.id));
  return print(frame, Json{{"created", written.created},
                           {"event", runtime::events::event_to_value(written.event)},
                           {"ok", true},
                           {"outcome_verified", false},
                           {"project_revision", project.project_revision},
                           {"receipt_recorded", true},
                           {"source_refresh_performed", false},
                           {"source_write_performed", false},
                           {"validation_basis", "host_supplied_report"}});
}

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
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(root.native(), false));
  KIV_TRY_ASSIGN(const std::vector<Execution> executions, handler(opened_read(read), args.work));
  Json listed = Json::array();
  for (const Execution& execution : executions) listed.push_back(execution_json(execution));
  return print(frame, Json{{"executions", std::move(listed)}, {"live_verification_performed", false}});
}

core::Status run_show(Frame& frame, const fs::path& root, const execution_args::Show& args,
                      HandlerOf<Operation::ExecutionShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(root.native(), false));
  KIV_TRY_ASSIGN(const runtime::execution::ShownExecution shown, handler(opened_read(read), args.id));
  return print(frame, Json{{"execution", execution_json(shown.execution)},
                           {"external_report", event_json(shown.external_report)},
                           {"live_verification_performed", false}});
}

core::Status run_inspect(Frame& frame, const fs::path& root, const execution_args::Inspect& args,
                         HandlerOf<Operation::ExecutionInspect> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(root.native()));
  KIV_TRY_ASSIGN(const runtime::execution::InspectedExecution inspected, handler(opened_read(read), args.id));
  return print(frame, Json{{"external_report", event_json(inspected.external_report)},
                           {"observation", core::codec::to_json(inspected.observation)},
                           {"side_effects_performed", false}});
}

core::Status run_supervisor(Frame&, const fs::path& root, const execution_args::Worker& args) {
  return run_worker(root, args.id);
}

bool intent_equals(const ExecutionIntent& a, const ExecutionIntent& b) {
  return a == b;
}

core::Result<Execution> register_with_retry(store::opening::StoreHandle& store, const std::string& project_id,
                                            const std::string& session_id, const ExecutionIntent& intent) {
  return with_revision_retry(store, project_id, [&](uint64_t revision) -> core::Result<Execution> {
    KIV_TRY_ASSIGN(auto written,
                   store::executions::register_execution(store, project_id, revision, session_id, intent));
    return std::move(written.execution);
  });
}

core::Error invalid_report_error() {
  return core::Error::invalid_input("invalid external execution report JSON");
}

core::Result<PreparedExecution> prepare_execution(const fs::path& root, const std::string& session_id,
                                                  const ExecutionIntent& intent) {
  // Held to the end of the registration: the lookup below and the write are
  // one step for every other `run` or `register` of this key.
  KIV_TRY_ASSIGN(const RuntimeLock lock,
                 acquire_runtime_lock(root.native(), kLockFolder, "key:" + intent.operation_key));
  KIV_TRY(ensure_runtime_ignore(root));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(root.native(), true));
  KIV_TRY_ASSIGN(const auto session, store::sessions::load_session(read.store, read.project.id, session_id));
  KIV_TRY_ASSIGN(std::optional<Execution> existing,
                 store::executions::find_execution_by_operation_key(read.store.connection, read.project.id,
                                                                    intent.operation_key));
  if (existing) {
    if (!same_operation(*existing, intent, session))
      return core::fail(core::Error::source_conflict(std::string(kKeyConflict)));
    return PreparedExecution{std::move(*existing), false};
  }
  KIV_TRY_ASSIGN(Execution registered, register_with_retry(read.store, read.project.id, session_id, intent));
  return PreparedExecution{std::move(registered), true};
}

}  // namespace kiv::cli::execution
