/*
 * Runs the workspace exchange at session start without letting it hold the session up, and words
 * its outcome. session_start_exchange starts a detached worker that calls run_exchange_thread and
 * sends the result through an AnswerChannel, then waits on that channel until a deadline. The
 * worker opens the exchange, syncs, re-registers dropped entries and passes both reports to
 * exchange_summary. Since the worker may outlive the call, the two sides share only the channel
 * and a cancel flag, both held by shared_ptr. Errors and timeouts come back as text for the
 * session to show.
 */
#include "kiv/workspace/workspace_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/exchange/open_store.hpp"

namespace kiv::cli::workspace {
namespace {

namespace ws = ::kiv::workspace;
using Answer = core::Result<std::optional<std::string>>;

// Limits each list in the summary separately, so one long list cannot crowd out the other blocks.
constexpr size_t kShownItems = 24;

// A one-message channel from the worker to the waiting session. The worker's
// end closes it on the way out, so a worker that ends without answering ends
// the wait too.
struct AnswerChannel {
  // Guards answer and closed. Both are set in one locked step, so a waiter that sees closed also
  // sees the final answer.
  std::mutex mutex;
  std::condition_variable ready;
  // Stays empty when the worker ended without sending. A present Answer is itself either an error,
  // no text because nothing moved, or the text to show.
  std::optional<Answer> answer;
  bool closed = false;

  void close(std::optional<Answer> sent) {
    {
      std::lock_guard held(mutex);
      // The first close wins; a later one must not replace an answer that may already have been
      // read.
      if (closed) return;
      answer = std::move(sent);
      closed = true;
    }
    // Notified after the lock is released, so the woken session does not run straight into a mutex
    // still held here.
    ready.notify_all();
  }
};

// The worker's end of the channel, with exactly one owner. Moving it empties the source, which
// matters because the lambda holding it is moved into the new thread: the moved-from copy is
// destroyed without closing the channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(AnswerSender&&) = default;
  AnswerSender& operator=(AnswerSender&&) = delete;
  ~AnswerSender() {
    if (channel_) channel_->close(std::nullopt);
  }
  // May be called once only, since it gives the channel up and a second call would dereference a
  // null pointer. The reset also leaves the destructor nothing to do.
  void send(Answer answer) {
    channel_->close(std::move(answer));
    channel_.reset();
  }

 private:
  std::shared_ptr<AnswerChannel> channel_;
};

void append_block(std::vector<std::string>& lines, std::string heading,
                  const std::vector<std::string>& items) {
  lines.push_back(std::move(heading));
  for (std::string& line : push_limited_lines(items)) lines.push_back(std::move(line));
}

// Words both a thread that could not be started and an error returned by the worker, so the user
// sees the same advice either way.
std::string did_not_run(const core::Error& error) {
  return "Workspace exchange is configured but did not run: " + error.display() +
         "\nThe session continues. Run `kiv workspace status` once the store is reachable, and re-publish "
         "what "
         "this host changed while it was down.";
}

}  // namespace

// The store has to be open first, because loading the state takes ownership of it.
core::Result<ws::state::ExchangeContext> open_exchange(const ws::config::WorkspaceConfig& config) {
  KIV_TRY_ASSIGN(auto store, ws::exchange::open_store(config));
  return ws::state::load_state(config, std::move(store));
}

std::vector<std::string> push_limited_lines(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < items.size() && i < kShownItems; ++i) lines.push_back("  " + items[i]);
  // Exactly 24 items get no closing line; 25 give 24 lines and "  ... and 1 more", so the result
  // never exceeds 25 lines.
  if (items.size() > kShownItems)
    lines.push_back(fmt::format("  ... and {} more", items.size() - kShownItems));
  return lines;
}

std::vector<std::string> handoff_display_paths(const std::vector<ws::exchange::InboundHandoff>& handoffs,
                                               const std::filesystem::path& directory) {
  std::vector<std::string> shown;
  for (const auto& handoff : handoffs) {
    const std::filesystem::path written(handoff.path);
    auto inner = written.begin();
    auto outer = directory.begin();
    // Compares whole path components, not characters, so "handoffs2" does not count as lying below
    // "handoffs". The directory must come without a trailing slash, which would add an empty last
    // component that has to match too.
    while (inner != written.end() && outer != directory.end() && *inner == *outer) {
      ++inner;
      ++outer;
    }
    // Part of the directory was left unmatched, so the file lies elsewhere and its full path is
    // shown.
    if (outer != directory.end()) {
      shown.push_back(written.generic_string());
      continue;
    }
    std::vector<std::string> parts;
    for (; inner != written.end(); ++inner) parts.push_back(inner->string());
    shown.push_back(fmt::format("{}", fmt::join(parts, "/")));
  }
  return shown;
}

std::optional<std::string> exchange_summary(const ws::exchange::SyncReport& sync,
                                            const ws::exchange::PublishReport& publish,
                                            const std::filesystem::path& handoff_directory) {
  // Tests `changed` rather than the pulled list, so a sync that reports a change without pulled
  // files still produces a text.
  if (!sync.changed && sync.handoffs.empty() && sync.handoff_failures.empty() && sync.conflicts.empty() &&
      publish.pushed.empty() && publish.contended.empty())
    return std::nullopt;
  std::vector<std::string> lines;
  // The blocks keep a fixed order: what this host re-registered, what it could not, what arrived,
  // and last what needs a decision by hand.
  if (!publish.pushed.empty()) {
    append_block(
        lines,
        fmt::format("{} file(s) this host had published had dropped out of the index and were registered "
                    "again; the bytes were already in the store, so nothing was uploaded:",
                    publish.pushed.size()),
        paths_of(publish.pushed));
  }
  if (!publish.contended.empty()) {
    append_block(
        lines,
        fmt::format("{} entry/entries this host had published are still missing from the index: another "
                    "host committed it first on every attempt, so this session could not register them "
                    "again. Nothing was overwritten - run `kiv workspace publish` to send them:",
                    publish.contended.size()),
        publish.contended);
  }
  if (sync.changed) {
    append_block(
        lines,
        fmt::format("The workspace moved {} file(s) while this session was not running; they are on disk "
                    "now and this reading of them is current, but anything already read into this "
                    "conversation may not be:",
                    sync.pulled.size()),
        paths_of(sync.pulled));
  }
  if (!sync.handoffs.empty()) {
    append_block(lines,
                 fmt::format("{} inbound handoff(s) were written under {}:", sync.handoffs.size(),
                             handoff_directory.string()),
                 handoff_display_paths(sync.handoffs, handoff_directory));
  }
  if (!sync.handoff_failures.empty()) {
    append_block(lines,
                 fmt::format("{} inbound handoff(s) in the store cannot be taken by any machine and were "
                             "passed over; the host that wrote them should remove them:",
                             sync.handoff_failures.size()),
                 sync.handoff_failures);
  }
  if (!sync.conflicts.empty()) {
    append_block(
        lines,
        fmt::format("{} file(s) changed on this host and on another one, so neither side was touched. "
                    "Decide by hand - publish and sync both refuse to guess:",
                    sync.conflicts.size()),
        paths_of(sync.conflicts));
  }
  lines.emplace_back(
      "Run `kiv workspace status` for the per-file picture, `kiv workspace publish` to send this "
      "host's changes.");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

core::Result<std::optional<std::string>> run_exchange_thread(const std::filesystem::path& project_directory,
                                                             const std::filesystem::path& config_path,
                                                             const ws::state::CancelFlag& cancel) {
  KIV_TRY_ASSIGN(ws::config::WorkspaceConfig config, ws::config::load(config_path, project_directory));
  KIV_TRY_ASSIGN(ws::state::ExchangeContext context, open_exchange(config));
  // The flag can only be set once the context exists, so loading the configuration and opening the
  // store run without it.
  ws::exchange::set_cancel_flag(context, cancel);
  const std::filesystem::path handoff_directory = context.root / "infra" / "handoffs";
  KIV_TRY_ASSIGN(ws::exchange::SyncReport synced, ws::exchange::sync(context, handoff_directory));
  // Reached only after a sync that succeeded, since KIV_TRY_ASSIGN returns an error at once. The
  // summary therefore always has both reports.
  KIV_TRY_ASSIGN(ws::exchange::PublishReport registered, ws::exchange::reregister_dropped_entries(context));
  return exchange_summary(synced, registered, handoff_directory);
}

std::optional<std::string> session_start_exchange(const std::filesystem::path& project_directory,
                                                  std::chrono::milliseconds limit) {
  std::filesystem::path config_path = project_directory / "remote_workspace.toml";
  struct stat metadata {};
  // Checked before any thread is started, so a project without the file pays for one stat call.
  // Any other stat failure counts as not configured too.
  if (::stat(config_path.c_str(), &metadata) != 0) return std::nullopt;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<AnswerChannel>();
  // Fixed before the thread starts, so the time spent starting it counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    // Everything is captured by value because the detached thread can still be running after this
    // function and its arguments are gone. The lambda is mutable because send changes the sender.
    std::thread worker([project_directory, config_path, cancel, sender = AnswerSender(channel)]() mutable {
      sender.send(run_exchange_thread(project_directory, config_path, cancel));
    });
    worker.detach();
  } catch (const std::system_error& e) {
    return did_not_run(
        core::Error::io(fmt::format("cannot start the workspace exchange thread: {}", e.what())));
  }

  std::unique_lock held(channel->mutex);
  // The predicate handles spurious wake-ups and also a worker that finished before the wait began,
  // which returns at once.
  channel->ready.wait_until(held, deadline, [&] { return channel->closed; });
  // The lock is still held here, so the answer cannot change while it is being copied out.
  if (channel->answer) {
    const Answer& answer = *channel->answer;
    if (answer) return *answer;
    return did_not_run(answer.error());
  }
  // Nobody is waiting any more and the thread cannot be joined, so the flag is the only way left
  // to tell the worker to stop.
  cancel->store(true);
  return fmt::format(
      "Workspace exchange was still answering after {}s and has been left for later; the session continues. "
      "Run "
      "`kiv workspace sync` when the store is reachable.",
      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace kiv::cli::workspace
