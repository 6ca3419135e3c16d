/*
 * Runs one command as a child process and turns its end into a result file and a store record.
 * `run_worker` takes the lock, claims the execution, prepares folder, logs and listener, and
 * spawns the command; `supervise` then alternates between `poll_command` and `serve_one_probe` on
 * a single thread. Both can discover the end, and since a child can be reaped only once,
 * `Supervision` carries an end seen during a probe back to the loop. A failed start and a finished
 * command both finish in `write_result_record`.
 */
#include "kiv/execution/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/codec/record_layout.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "kiv/execution/error_category.hpp"
#include "kiv/execution/spawn.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/frame/runtime_lock.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/execution/execution_operations.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {
using cli::execution::ExecutionProbe;
// `AsUlid` makes the codec refuse a field that is no ULID, so malformed identifiers never reach
// the comparison in `serve_one_probe`.
KIV_RECORD_LAYOUT(ExecutionProbe, .fields = {field<&R::execution_id, AsUlid>(), field<&R::nonce, AsUlid>()});
}  // namespace kiv::core::codec

namespace kiv::cli::execution {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::executions::Execution;
using store::executions::ExecutionResult;
using store::executions::WorkerIdentity;

// The pause between two rounds of `supervise`. A round serves one probe at most, so 25 ms allows
// no more than about 40 probes a second.
constexpr auto kPollInterval = 25ms;
constexpr size_t kProbeCap = 2048;
// Seconds and microseconds: 150 ms for a single receive or send. The command is not polled while a
// probe is being served, so a long time-out would delay noticing its end.
constexpr timeval kProbeTimeout{0, 150000};

// How the command ended, as the result records it: an exit code, or the
// signal that killed it (then no exit code).
struct CommandEnd {
  // `poll_command` sets exactly one of the two: a command that exits with 3 gives {3, none}, one
  // killed by signal 9 gives {none, 9}.
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
};

// The command's end when it has ended; none while it runs. It is reaped here,
// so the first answer that it ended is the only one.
core::Result<std::optional<CommandEnd>> poll_command(pid_t pid) {
  int status = 0;
  pid_t rc = 0;
  do {
    // WNOHANG makes this return 0 at once while the command runs. Stopped children are not asked
    // for, so a suspended command counts as running, and a reported status is either an exit or a
    // killing signal.
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return core::fail(platform::io_error("waiting for the command", errno));
  if (rc == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return CommandEnd{std::nullopt, WTERMSIG(status)};
  return CommandEnd{WEXITSTATUS(status), std::nullopt};
}

core::Result<platform::UniqueFd> create_log_file(int folder, const char* name) {
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link, so output never
  // lands in an earlier file. `name` is relative to the open folder and also labels the error.
  platform::UniqueFd file(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return core::fail(platform::io_error(name, errno));
  return file;
}

// The probe listener: 127.0.0.1 on a port the system picks, accepts never wait.
struct ProbeListener {
  platform::UniqueFd socket;
  uint16_t port = 0;
};

core::Result<ProbeListener> open_probe_listener() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return core::fail(platform::io_error("probe listener", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; `getsockname` below writes the chosen port back into `address`,
  // from where it goes, in host byte order, into the worker's recorded identity.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return core::fail(platform::io_error("probe listener", errno));
  return ProbeListener{std::move(fd), ntohs(address.sin_port)};
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// What the prober sent before ending its side, cut at the cap; none on a read error or time-out.
std::optional<std::string> read_probe_bytes(int connection) {
  std::string bytes;
  char buffer[kProbeCap];
  while (bytes.size() < kProbeCap) {
    // Asks only for what is left below the cap: with 2000 bytes read, at most 48 more. A return of
    // 0 means the prober has shut down its sending side, which it must do before waiting for the
    // answer to a shorter question.
    const ssize_t n = ::recv(connection, buffer, kProbeCap - bytes.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A time-out also lands here and drops the bytes already received.
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

struct Supervision {
  std::string execution_id;
  std::string nonce;
  pid_t child = -1;
  std::optional<CommandEnd> ended;  // set when a probe saw the command end
};

// Serves at most one waiting probe. Only a probe naming this execution and
// nonce, while the command still runs, gets an answer; anything else is
// closed in silence. Errors end the worker: time-outs that cannot be set, or
// the command's state or the clock that cannot be read.
core::Status serve_one_probe(int listener, Supervision& supervision) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  // The listener does not block, so with no probe waiting this fails at once and the round goes
  // on. The accepted connection itself does block, which is why it needs the two time-outs.
  platform::UniqueFd connection(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (!connection || !is_loopback(peer)) return {};
  if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &kProbeTimeout, sizeof(kProbeTimeout)) != 0 ||
      ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &kProbeTimeout, sizeof(kProbeTimeout)) != 0)
    return core::fail(platform::io_error("probe connection", errno));
  const std::optional<std::string> bytes = read_probe_bytes(connection.get());
  if (!bytes) return {};
  auto probe = core::codec::read_text<ExecutionProbe>(*bytes);
  // The probe's identifiers are made canonical before the comparison, so `supervision` has to hold
  // its own in that form already.
  if (!probe || core::ulid::canonical(probe->execution_id) != supervision.execution_id ||
      core::ulid::canonical(probe->nonce) != supervision.nonce)
    return {};
  // Polled again just before answering, because the command may have ended while the probe was
  // being read. The end is kept in `supervision`: this call has reaped the child, and another
  // `waitpid` for it would fail.
  KIV_TRY_ASSIGN(supervision.ended, poll_command(supervision.child));
  if (supervision.ended) return {};
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  const std::string reply = core::codec::to_text(
      store::executions::ExecutionProbeReply{.execution_id = supervision.execution_id,
                                             .nonce = supervision.nonce,
                                             .worker_pid = static_cast<uint32_t>(::getpid()),
                                             .child_pid = static_cast<uint32_t>(supervision.child),
                                             .observed_at = now});
  // A prober that went away misses its answer; supervision goes on.
  (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  return {};
}

// Polls the command and serves probes until it ends; its end.
core::Result<CommandEnd> supervise(int listener, Supervision& supervision) {
  for (;;) {
    if (supervision.ended) return *supervision.ended;
    KIV_TRY_ASSIGN(std::optional<CommandEnd> ended, poll_command(supervision.child));
    if (ended) return *ended;
    KIV_TRY(serve_one_probe(listener, supervision));
    // Has to come before the next round, whose `poll_command` would find no child left to wait
    // for.
    if (supervision.ended) return *supervision.ended;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

core::Status write_result_record(store::opening::StoreHandle& store, const std::string& project_id,
                                 int folder, const ExecutionResult& result) {
  // A `result.pending` left by an interrupted write makes this fail, as the name must be new.
  KIV_TRY_ASSIGN(const platform::UniqueFd pending, create_log_file(folder, "result.pending"));
  KIV_TRY(platform::write_all(pending.get(), core::codec::to_text(result)));
  KIV_TRY(platform::fsync_fd(pending.get()));
  if (::renameat(folder, "result.pending", folder, "result.json") != 0)
    return core::fail(platform::io_error("result.json", errno));
  // Comes after the rename, so the store does not record an end whose `result.json` is missing. If
  // this step fails, the file stays in place.
  return runtime::execution::record_execution_end(store, project_id, result);
}

core::Status run_worker(
    const fs::path& root, const std::string& id,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionWorker> handler) {
  // Held until the function returns, thus for the command's whole run; this is what makes a second
  // worker wait.
  KIV_TRY_ASSIGN(const RuntimeLock lock, acquire_runtime_lock(root.native(), kLockFolder, "worker:" + id));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(root.native(), MissingDatabase::InitializeFirst));
  const std::string& project_id = read.project.id;
  KIV_TRY_ASSIGN(const std::optional<Execution> found, handler(opened_read(read), id));
  // Every later worker of this execution stops here.
  if (!found) return {};
  const Execution& execution = *found;

  const fs::path executions = root / ".kiv" / std::string(kLockFolder);
  KIV_TRY_ASSIGN(const platform::UniqueFd executions_dir, source::access::open_exact_directory(executions));
  // An existing folder is an error, not reused: logs and results of two runs cannot mix.
  if (::mkdirat(executions_dir.get(), execution.id.c_str(), 0777) != 0)
    return core::fail(platform::io_error(source::access::path_label(executions / execution.id), errno));
  auto opened = source::access::open_child_directory(executions_dir.get(), execution.id);
  if (!opened)
    return core::fail(
        platform::io_error(source::access::path_label(executions / execution.id), opened.error()));
  const platform::UniqueFd folder = std::move(*opened);
  KIV_TRY_ASSIGN(platform::UniqueFd stdout_log, create_log_file(folder.get(), "stdout.log"));
  KIV_TRY_ASSIGN(platform::UniqueFd stderr_log, create_log_file(folder.get(), "stderr.log"));
  // Opened before the start is recorded, because the identity stored there contains the port.
  KIV_TRY_ASSIGN(const ProbeListener listener, open_probe_listener());

  Supervision supervision{.execution_id = execution.id, .nonce = core::ulid::generate_now()};
  const WorkerIdentity identity{.nonce = supervision.nonce,
                                .pid = static_cast<uint32_t>(::getpid()),
                                .port = listener.port,
                                .child_pid = std::nullopt};
  // Must succeed before the command is spawned; if it fails, the worker returns and nothing has
  // been started.
  KIV_TRY(runtime::execution::record_supervisor_start(read.store, project_id, execution.id, identity));

  platform::UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::expected<pid_t, int> started = null_device ? spawn({.program = execution.intent.command.front(),
                                                           .search_path = true,
                                                           .argv = execution.intent.command,
                                                           .stdin_fd = null_device.get(),
                                                           .stdout_fd = stdout_log.get(),
                                                           .stderr_fd = stderr_log.get(),
                                                           .cwd = root})
                                                  : std::unexpected(errno);
  // The child has its own copies of these descriptors by now, so the supervisor need not keep them
  // open while it waits.
  null_device.reset();
  stdout_log.reset();
  stderr_log.reset();
  // A command that could not start still gets a result: no exit code, no signal, only the error
  // text. The worker itself then succeeds if that result is written.
  if (!started) {
    KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
    return write_result_record(
        read.store, project_id, folder.get(),
        {.execution_id = execution.id,
         .nonce = supervision.nonce,
         .finished_at = now,
         .success = false,
         .exit_code = std::nullopt,
         .signal = std::nullopt,
         .error = "command spawn failed (" + std::string(error_category_name(started.error())) + ")"});
  }
  // Needed before `supervise`: with the initial -1, `waitpid` would wait for any child.
  supervision.child = *started;
  // Supervision goes on without the running state; the classification copes with its absence.
  (void)runtime::execution::record_command_running(read.store, project_id, execution.id, supervision.nonce,
                                                   static_cast<uint32_t>(*started));

  KIV_TRY_ASSIGN(const CommandEnd end, supervise(listener.socket.get(), supervision));
  // The time at which the end was noticed, which can trail the real end by a poll pause and a
  // probe.
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  // An empty optional never equals 0, so a command killed by a signal is recorded as unsuccessful.
  return write_result_record(read.store, project_id, folder.get(),
                             {.execution_id = execution.id,
                              .nonce = supervision.nonce,
                              .finished_at = now,
                              .success = end.exit_code == 0,
                              .exit_code = end.exit_code,
                              .signal = end.signal,
                              .error = std::nullopt});
}

}  // namespace kiv::cli::execution
