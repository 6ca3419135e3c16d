// Runs of a test's own child mode killed on entry to the N-th call of one kind
// (the call never runs) by the preloaded injection library (crash_inject.c),
// or that kill themselves right after they created their N-th new file and
// before a byte went into it, for the kill -9 at every step tests of the
// writers; and the copy of a project each run starts from.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/directory_files.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/testing/kill_points.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::testing {

// Each kind of call that moves a write forward, each counted apart.
inline constexpr const char* kCrashCalls[] = {"fsync",     "fdatasync", "rename", "renameat",
                                              "renameat2", "link",      "linkat", "unlink",
                                              "unlinkat",  "mkdir",     "mkdirat"};
// Far above any count a run reaches; a loop that gets here has lost its end.
inline constexpr int kMaxCrashCalls = 200;
// What a child prints before its result once it ran to its end.
inline constexpr std::string_view kCrashResultMarker = "KIV-CRASH-RESULT ";

// The variable that makes a child kill itself at its N-th new file.
inline constexpr const char* kKillAtCreationVar = "KIV_CRASH_KILL_AT_CREATION";

namespace detail {

inline int creations_left = 0;
inline void count_creation() {
  if (--creations_left == 0) ::kill(::getpid(), SIGKILL);
}
// Set in every process of a test binary that includes this header, so that
// every child mode stops where its parent asks without a line of its own.
inline const bool creation_kill_armed = [] {
  const char* n = std::getenv(kKillAtCreationVar);
  if (n == nullptr) return false;
  creations_left = std::atoi(n);
  platform::set_file_creation_hook_for_testing(&count_creation);
  return true;
}();

}  // namespace detail

namespace detail {
inline std::string inject_library_instead;
}  // namespace detail

// The variable that makes every run of every loop preload another build of
// the injection library: a copy built to miss a kill point, which each loop
// must fail on, naming the point.
inline constexpr const char* kInjectLibraryVar = "KIV_CRASH_INJECT_INSTEAD";

// The injection library the loops preload into a child (crash_inject.c):
// the path the build gave this test binary.
inline std::string crash_inject_library() {
  if (!detail::inject_library_instead.empty()) return detail::inject_library_instead;
  if (const char* instead = std::getenv(kInjectLibraryVar); instead != nullptr && *instead != '\0')
    return instead;
#ifdef KIV_CRASH_INJECT
  return KIV_CRASH_INJECT;
#else
  return {};
#endif
}

// Within its scope every run preloads another build of the injection library:
// the proof that the loops catch a library that misses calls.
class ScopedInjectLibrary {
 public:
  explicit ScopedInjectLibrary(std::string library) { detail::inject_library_instead = std::move(library); }
  ~ScopedInjectLibrary() { detail::inject_library_instead.clear(); }
  ScopedInjectLibrary(const ScopedInjectLibrary&) = delete;
  ScopedInjectLibrary& operator=(const ScopedInjectLibrary&) = delete;
};

inline bool crash_injection_usable() {
  const std::string library = crash_inject_library();
  return !library.empty() && std::filesystem::exists(library);
}

using CrashEnv = std::vector<std::pair<std::string, std::string>>;

// The variables that preload the injection library into a child with `inject`'s
// settings. A sanitizer runtime that finds another library loaded before it
// would refuse to start; the library is not instrumented and calls through.
inline CrashEnv crash_inject_env(CrashEnv inject) {
  const char* preload = std::getenv("LD_PRELOAD");
  const char* asan = std::getenv("ASAN_OPTIONS");
  inject.emplace_back("LD_PRELOAD",
                      crash_inject_library() + (preload && *preload ? std::string(":") + preload : ""));
  inject.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                          "verify_asan_link_order=0");
  return inject;
}

// The kinds the injection library counts, in the order of its count file's
// slots (one 64-bit counter each).
inline constexpr const char* kInjectKinds[] = {"write",    "fsync",     "fdatasync", "syncfs", "rename",
                                               "renameat", "renameat2", "link",      "linkat", "unlink",
                                               "unlinkat", "mkdir",     "mkdirat"};

// Reads the count file of a run: the calls of each kind of `kinds` it made.
inline std::map<std::string, int> read_inject_counts(const std::filesystem::path& file,
                                                     std::span<const char* const> kinds) {
  std::map<std::string, int> counts;
  std::ifstream in(file, std::ios::binary);
  for (const char* kind : kInjectKinds) {
    std::uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n)) break;
    for (const char* wanted : kinds)
      if (n > 0 && std::string_view(wanted) == kind) counts[kind] = static_cast<int>(n);
  }
  return counts;
}

inline std::string self_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The program every child run starts: this test binary's child modes, linked apart where the build made them
// a program of their own (its `*crash_child_test.cpp` files), so that a killed run starts that smaller
// program instead of the whole test binary; else this binary.
inline std::string child_binary() {
#ifdef KIV_CRASH_CHILDREN
  return KIV_CRASH_CHILDREN;
#else
  return self_binary();
#endif
}

// The temporary folder of this process's children: theirs alone, so that
// what a killed child leaves there is seen, and no child sweeps (and so
// counts the calls of removing) what other tests left elsewhere. A folder
// inside a private one, which holds its own mark beside it.
inline const std::filesystem::path& children_temp_dir() {
  static const platform::PrivateTempDir dir = [] {
    auto made = platform::PrivateTempDir::create("kiv-crash-children-");
    return made ? std::move(*made) : platform::PrivateTempDir();
  }();
  static const std::filesystem::path children = [] {
    if (dir.path().empty()) return std::filesystem::path();
    std::error_code ec;
    std::filesystem::create_directory(dir.path() / "tmp", ec);
    return dir.path() / "tmp";
  }();
  return children;
}

// What a killed child left in its temporary folder must all be recognised as
// abandoned (its owner gone): the sweep that the next command makes removes
// it, and the folder is empty again for the next run.
inline void expect_children_left_nothing_for_good() {
  const std::filesystem::path& dir = children_temp_dir();
  platform::sweep_abandoned_temp_dirs(dir);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    ADD_FAILURE() << "left in the temporary folder for good: " << entry.path().filename();
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// Once a killed write is recovered and another has run, no receipt a killed
// save staged ("receipt-<ULID>.tmp") is left in the project's mutation area.
inline void expect_no_staged_receipts(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root / ".kiv" / "mutations", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("receipt-") && name.ends_with(".tmp"))
      ADD_FAILURE() << "left for good: " << it->path();
  }
}

// The child runs its one test whatever shard of the suite started the parent.
inline platform::SpawnOptions child_options(CrashEnv env) {
  platform::SpawnOptions options;
  options.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"};
  env.emplace_back("TMPDIR", children_temp_dir().string());
  options.env_set = std::move(env);
  return options;
}

// How a child run ended: killed, or at its end with the result it printed
// after the marker (a command's exit code) and the end of its error output.
struct ChildRun {
  bool ended = true;
  std::string result;
  // False for a program that ran to its end and failed (a child mode's result is its road's to judge).
  bool succeeded = true;

  // The run named for a failure's trace: `name`, and how it ended where it ran to its end.
  std::string described(const std::string& name) const {
    return ended ? name + ", which ran to its end: " + result : name;
  }
};

inline ChildRun child_run_of(const core::Result<platform::CapturedRun>& run) {
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return {};
  EXPECT_FALSE(run->timed_out);
  const size_t marker = run->stdout_bytes.find(kCrashResultMarker);
  if (marker == std::string::npos) return {.ended = false};
  const size_t from = marker + kCrashResultMarker.size();
  const std::string printed = run->stdout_bytes.substr(from, run->stdout_bytes.find('\n', from) - from);
  const std::string& err = run->stderr_bytes;
  return {.result = printed +
                    (err.empty() ? "" : "; " + err.substr(err.size() - std::min<size_t>(err.size(), 400)))};
}

// Runs this test binary's `child_test` with `env` set, the injection library
// preloaded with `inject`'s settings.
inline ChildRun run_child_injected(const std::string& child_test, CrashEnv env, CrashEnv inject) {
  for (auto& setting : crash_inject_env(std::move(inject))) env.push_back(std::move(setting));
  return child_run_of(platform::run_captured({child_binary(), "--gtest_filter=" + child_test},
                                             child_options(std::move(env)),
                                             {.timeout = std::chrono::seconds(120)}));
}

// The same; true when the child ran to its end.
inline bool run_injected(const std::string& child_test, CrashEnv env, CrashEnv inject) {
  return run_child_injected(child_test, std::move(env), std::move(inject)).ended;
}

// Runs `child_test` killed on entry to its n-th `call` (the call never runs), with `env` set; with
// `counts`, the calls of every kind the run made (the one it was killed at included) are added to
// that file, as an uninterrupted run's are (read_inject_counts).
inline ChildRun run_child_killed(const std::string& child_test, const std::string& call, int n, CrashEnv env,
                                 const std::filesystem::path& counts = {}) {
  CrashEnv inject = {{"KIV_CRASH_INJECT_CALL", call}, {"KIV_CRASH_INJECT_WHEN", std::to_string(n)}};
  if (!counts.empty()) inject.emplace_back("KIV_CRASH_INJECT_COUNT", counts.string());
  return run_child_injected(child_test, std::move(env), std::move(inject));
}

// The same; true when the child ran to its end.
inline bool run_killed(const std::string& child_test, const std::string& call, int n, CrashEnv env) {
  return run_child_killed(child_test, call, n, std::move(env)).ended;
}

// Runs `child_test`, killed on its first `write` into the file at `path` (the
// call never runs), with `env` set; true when the child ran to its end. Where
// a writer publishes `path` whole, nothing ever writes into that name and the
// run ends.
inline bool run_killed_writing(const std::string& child_test, const std::filesystem::path& path,
                               CrashEnv env) {
  return run_injected(child_test, std::move(env),
                      {{"KIV_CRASH_INJECT_CALL", "write"},
                       {"KIV_CRASH_INJECT_WHEN", "1"},
                       {"KIV_CRASH_INJECT_PATH", path.string()}});
}

// Runs `child_test`, which kills itself right after creating its n-th new
// file, with `env` set.
inline ChildRun run_child_killed_at_creation(const std::string& child_test, int n, CrashEnv env) {
  env.emplace_back(kKillAtCreationVar, std::to_string(n));
  return child_run_of(platform::run_captured({child_binary(), "--gtest_filter=" + child_test},
                                             child_options(std::move(env)),
                                             {.timeout = std::chrono::seconds(120)}));
}

// The same; true when the child ran to its end.
inline bool run_killed_at_creation(const std::string& child_test, int n, CrashEnv env) {
  return run_child_killed_at_creation(child_test, n, std::move(env)).ended;
}

// The calls of each kind of kCrashCalls that an uninterrupted run of `child_test` makes, in all
// its processes and threads.
inline std::map<std::string, int> count_crash_calls(const std::string& child_test, CrashEnv env) {
  auto dir = platform::PrivateTempDir::create("kiv-crash-count-");
  EXPECT_TRUE(dir);
  if (!dir) return {};
  const std::filesystem::path file = dir->path() / "counts";
  EXPECT_TRUE(run_injected(child_test, std::move(env), {{"KIV_CRASH_INJECT_COUNT", file.string()}}))
      << "an uninterrupted run did not end";
  return read_inject_counts(file, kCrashCalls);
}

// A project folder kept as it is once, then put back before every run, at the
// same path (its store and plans name the canonical root).
class ProjectCopy {
 public:
  void keep(const std::filesystem::path& root) {
    auto dir = platform::PrivateTempDir::create("kiv-crash-pristine-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    root_ = root;
    std::filesystem::copy(
        root, dir_.path() / "p",
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  const std::filesystem::path& root() const { return root_; }
  void restore() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      std::filesystem::remove_all(entry.path());
    std::filesystem::copy(
        dir_.path() / "p", root_,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

 private:
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

// The store of the project at `root` opened for writing, as a child or a
// check after a run opens it; a failed open fails the test.
inline store::opening::StoreHandle open_crash_store(const std::filesystem::path& root) {
  auto store = store::opening::open_for_write(root / ".kiv" / "state.db");
  if (!store) {
    ADD_FAILURE() << store.error().display();
    return {};
  }
  return std::move(*store);
}

// One write road under the kill loop: the child that runs it, and what the
// state every killed run leaves must satisfy.
struct CrashRoad {
  // The child mode of this test binary that runs the road (the gtest name of its case)...
  std::string child_test;
  // ... or, where it is given instead, a program's command line: such a run ended where it was not
  // killed, and one that ended must have succeeded.
  std::vector<std::string> command;
  CrashEnv env;
  // The state the run left, before anything else touches it: every document
  // at its old or its new bytes, the store whole.
  std::function<void(const std::string& run)> check;
  // The road's own recover of that state (or, where the run left nothing to
  // recover, the same request again): a success when it finished or reported
  // a terminal state.
  std::function<::testing::AssertionResult(const std::string& run)> recover;
  // A new write to the same source after the recover: a success when it succeeded.
  std::function<::testing::AssertionResult(const std::string& run)> write_again;
  // A writer that only creates new files is not held to a rename.
  bool renames = true;
  // Nor is a writer that creates no file through the platform layer held to a stop after one.
  bool creates = true;
  // The kinds of call its runs are killed at, each counted both ways (kInjectKinds names every kind the
  // library counts).
  std::span<const char* const> calls = kCrashCalls;
  // Whether its runs are also killed right after each new file they create (a child mode's only: the
  // test binary kills itself there).
  bool kills_after_creation = true;

  // The command line of one run, and its name in reports.
  std::vector<std::string> line() const {
    if (!command.empty()) return command;
    return {child_binary(), "--gtest_filter=" + child_test};
  }
  std::string name() const {
    if (command.empty()) return child_test;
    std::string joined;
    for (size_t i = 1; i < command.size(); ++i) joined += (joined.empty() ? "" : " ") + command[i];
    return std::filesystem::path(command.front()).filename().string() + " " + joined;
  }

  // How one run ended.
  ChildRun ended(const core::Result<platform::CapturedRun>& run) const {
    if (command.empty()) return child_run_of(run);
    EXPECT_TRUE(run) << run.error().display();
    if (!run) return {};
    EXPECT_FALSE(run->timed_out);
    if (run->status.signal == SIGKILL) return {.ended = false};
    const std::string& err = run->stderr_bytes;
    const std::string code = run->status.exit_code
                                 ? "exit " + std::to_string(*run->status.exit_code)
                                 : "signal " + std::to_string(run->status.signal.value_or(0));
    return {.result =
                code + (err.empty() ? "" : "; " + err.substr(err.size() - std::min<size_t>(err.size(), 400))),
            .succeeded = run->status.success()};
  }

  // One run with `extra` set beside its own variables, the injection library preloaded with `inject`'s
  // settings (none: not preloaded).
  ChildRun run(const std::optional<CrashEnv>& inject, CrashEnv extra = {}) const {
    CrashEnv vars = env;
    for (auto& setting : extra) vars.push_back(std::move(setting));
    if (inject)
      for (auto& setting : crash_inject_env(*inject)) vars.push_back(std::move(setting));
    return ended(platform::run_captured(line(), child_options(std::move(vars)),
                                        {.timeout = std::chrono::seconds(120)}));
  }
};

// strace (`-e inject=<call>:signal=KILL:when=N`, every tracee followed) is
// the reference the injection library is held to: the loops below count each
// road's calls both ways, and the proofs at the end kill both ways.
namespace tracer {

inline bool usable() {
  static const bool answer = [] {
    auto probe =
        platform::run_captured({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"}, {},
                               {.timeout = std::chrono::seconds(10)});
    return probe && probe->status.exit_code == 0;
  }();
  return answer;
}

inline std::string kinds_list(std::span<const char* const> kinds = kCrashCalls) {
  std::string list;
  for (const char* call : kinds) list += (list.empty() ? "" : ",") + std::string(call);
  return list;
}

// The calls of each kind of `road.calls` an uninterrupted run of the road makes, as strace counts them;
// with `inject`, the injection library is preloaded into the child with those settings (strace sets
// them for the child alone, so that the tracer's own calls are not the library's).
inline std::map<std::string, int> count_calls(const CrashRoad& road, const std::filesystem::path& summary,
                                              CrashEnv inject = {}) {
  std::map<std::string, int> counts;
  std::vector<std::string> argv = {
      "strace", "-f", "-qq", "-c", "-o", summary.string(), "-e", "trace=" + kinds_list(road.calls)};
  // A leak check stops the process's threads by tracing them, which a traced process cannot: under
  // strace it ends the run in a fatal error instead. The killed runs are not traced and keep it.
  CrashEnv tracee = inject.empty() ? CrashEnv{} : crash_inject_env(std::move(inject));
  const auto asan = std::ranges::find(tracee, std::string("ASAN_OPTIONS"), &CrashEnv::value_type::first);
  if (asan != tracee.end()) {
    asan->second += ":detect_leaks=0";
  } else {
    const char* given = std::getenv("ASAN_OPTIONS");
    tracee.emplace_back("ASAN_OPTIONS",
                        std::string(given && *given ? std::string(given) + ":" : "") + "detect_leaks=0");
  }
  for (const auto& [name, value] : tracee) {
    argv.push_back("-E");
    argv.push_back(name + "=" + value);
  }
  for (std::string& word : road.line()) argv.push_back(std::move(word));
  const ChildRun run = road.ended(
      platform::run_captured(argv, child_options(road.env), {.timeout = std::chrono::seconds(120)}));
  EXPECT_TRUE(run.ended && run.succeeded)
      << road.name() << " did not run to its end under strace: " << run.result;
  // Rows of "% time, seconds, usecs/call, calls, [errors,] syscall"; the name ends each row.
  std::ifstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line + " ") {
      if (c != ' ') {
        field += c;
      } else if (!field.empty()) {
        fields.push_back(std::move(field));
        field.clear();
      }
    }
    if (fields.size() < 5) continue;
    for (const char* call : road.calls)
      if (fields.back() == call) counts[call] = std::atoi(fields[3].c_str());
  }
  return counts;
}

}  // namespace tracer

// The calls of each kind of `road.calls` that one uninterrupted run of the road makes, in all its
// processes and threads, as the injection library counts them. Where strace can trace, it traces that
// same run, and the two counts of every kind must be equal: a call the library does not see (a raw
// system call, a process started without the preload) is one that no run of a loop is killed at. Each
// kind that differs fails the test, named with both counts, and nothing is returned.
inline std::optional<std::map<std::string, int>> count_crash_calls_held_to_tracer(const CrashRoad& road) {
  auto dir = platform::PrivateTempDir::create("kiv-crash-trace-");
  EXPECT_TRUE(dir);
  if (!dir) return std::nullopt;
  const std::filesystem::path file = dir->path() / "counts";
  if (!tracer::usable()) {
    std::fprintf(stderr, "strace cannot trace here: what the library misses of %s goes unseen\n",
                 road.name().c_str());
    const ChildRun run = road.run(CrashEnv{{"KIV_CRASH_INJECT_COUNT", file.string()}});
    EXPECT_TRUE(run.ended && run.succeeded) << "an uninterrupted run did not end: " << run.result;
    return read_inject_counts(file, road.calls);
  }
  const std::map<std::string, int> traced =
      tracer::count_calls(road, dir->path() / "summary", {{"KIV_CRASH_INJECT_COUNT", file.string()}});
  const std::map<std::string, int> counted = read_inject_counts(file, road.calls);
  bool same = true;
  for (const char* call : road.calls) {
    const int library = counted.contains(call) ? counted.at(call) : 0;
    const int tracer = traced.contains(call) ? traced.at(call) : 0;
    if (library == tracer) continue;
    ADD_FAILURE() << call << ": the injection library counts " << library << " of them in a run, strace "
                  << tracer;
    same = false;
  }
  if (!same) return std::nullopt;
  return counted;
}

// The kill loop of a writer: from `pristine` each time, the child runs killed
// on entry to its N-th call of one kind, for each kind and N = 1, 2, ...
// until a run ends, and then killed right after it created its N-th new file,
// N = 1, 2, ... until a run ends; after every run `check`, `recover` and
// `write_again` judge and finish the state it left. One uninterrupted run
// first counts the calls, so a kind the writer never makes costs no run of
// its own: that run already ended without one.
//
// Every call counted is a kill point (kill_points.hpp): a run armed at one that
// ends having made it fails the loop, and one that took a shorter road than the
// counting run is run again and reported, and fails the loop where it stays
// shorter. Every kill loop runs here, so each is held to the tracer and to its
// kill points alike.
inline void kill_at_every_step(const ProjectCopy& pristine, const CrashRoad& road) {
  auto judge = [&](const std::string& run) {
    SCOPED_TRACE(run);
    road.check(run);
    expect_children_left_nothing_for_good();
    if (::testing::Test::HasFailure()) return;
    if (road.recover) {
      EXPECT_TRUE(road.recover(run)) << "the recover neither finished nor ended what was left";
    }
    if (road.write_again) {
      EXPECT_TRUE(road.write_again(run)) << "a new write after the recover";
    }
    if (road.recover && road.write_again) expect_no_staged_receipts(pristine.root());
  };
  pristine.restore();
  // A call the library does not see is one no run below is killed at: it fails here, not in silence.
  const std::optional<std::map<std::string, int>> counted = count_crash_calls_held_to_tracer(road);
  if (!counted) return;
  const std::map<std::string, int>& counts = *counted;
  // Every writer flushes, and most rename; a count without them has lost its summary.
  auto count = [&](const char* call) { return counts.contains(call) ? counts.at(call) : 0; };
  auto killed_at = [&](std::string_view call) {
    return std::ranges::any_of(road.calls, [&](const char* kind) { return call == kind; });
  };
  EXPECT_FALSE(counts.empty()) << "the counting run made no call the loop kills at";
  if (killed_at("fsync")) {
    EXPECT_GT(count("fsync"), 0);
  }
  if (road.renames && killed_at("rename")) {
    EXPECT_GT(count("rename") + count("renameat") + count("renameat2"), 0);
  }
  judge("an uninterrupted run");
  // The first run that fails ends the loop: what follows would only repeat it.
  if (::testing::Test::HasFailure()) return;
  // Each killed run counts its own calls: under load a road can take another way than the counting
  // run took (a retry, a sweep of what another left), and make more or fewer calls of a kind, or none.
  auto calls = platform::PrivateTempDir::create("kiv-crash-calls-");
  ASSERT_TRUE(calls);
  const std::filesystem::path made_file = calls->path() / "counts";
  for (const char* call : road.calls) {
    if (count(call) == 0) continue;
    for (KindKillPoints points(road.name(), call, count(call));;) {
      ASSERT_LE(points.armed(), kMaxCrashCalls) << call;
      pristine.restore();
      std::filesystem::remove(made_file);
      const ChildRun run = road.run(CrashEnv{{"KIV_CRASH_INJECT_CALL", call},
                                             {"KIV_CRASH_INJECT_WHEN", std::to_string(points.armed())},
                                             {"KIV_CRASH_INJECT_COUNT", made_file.string()}});
      const std::map<std::string, int> made = read_inject_counts(made_file, road.calls);
      const std::string name = run.described("killed at " + points.armed_text());
      EXPECT_TRUE(run.succeeded) << name;
      judge(name);
      if (::testing::Test::HasFailure()) break;
      if (!run.ended) {
        points.killed();
        continue;
      }
      // Every run is judged by the state it left, whichever way it took.
      if (!points.ended(made.contains(call) ? made.at(call) : 0, run.result)) break;
    }
    if (::testing::Test::HasFailure()) return;
  }
  if (!road.kills_after_creation) return;
  for (int n = 1;; ++n) {
    ASSERT_LE(n, kMaxCrashCalls) << "new files";
    pristine.restore();
    const ChildRun run = road.run(std::nullopt, {{kKillAtCreationVar, std::to_string(n)}});
    const bool ended = run.ended;
    judge(run.described("killed after creating new file #" + std::to_string(n)));
    if (ended && road.creates) {
      EXPECT_GT(n, 1) << "no new file was ever created, so none was interrupted";
    }
    if (ended || ::testing::Test::HasFailure()) break;
  }
}

// The loop above for a writer whose `check` judges and finishes in one.
inline void kill_at_every_step(const ProjectCopy& pristine, const std::string& child_test,
                               const CrashEnv& env, const std::function<void(const std::string&)>& check,
                               bool renames = true) {
  kill_at_every_step(
      pristine,
      CrashRoad{.child_test = child_test, .env = env, .check = check, .renames = renames, .creates = false});
}

// The proof that the injection library stops a child where a tracer's
// syscall injection stops it, so that the loops above test what a kill -9 at
// that call would leave. strace (`-e inject=<call>:signal=KILL:when=N`, every
// tracee followed) is the reference.
namespace tracer {

// The calls of kCrashCalls' kinds a traced run made, in order, from strace's
// `-o` trace: "<process> <call>" each, processes numbered as they first appear.
// A call that a kill stopped on entry (strace shows its result as "?") never
// ran and is left out, as are the lines of exits and signals.
inline std::vector<std::string> calls_made(const std::filesystem::path& trace) {
  std::vector<std::string> calls;
  std::map<std::string, int> processes;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (rest.starts_with("+++") || rest.starts_with("---") || rest.starts_with("<...")) continue;
    if (line.ends_with("= ?")) continue;
    const size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    if (!processes.contains(pid)) processes.emplace(pid, static_cast<int>(processes.size()));
    calls.push_back(std::to_string(processes.at(pid)) + " " + rest.substr(0, paren));
  }
  return calls;
}

// Every file and folder below `root` with its size ("/" for a folder), names
// relative and the identifiers drawn in them (26 letters and digits, as a
// request's) as "<id>"; the state a run left behind.
inline std::vector<std::string> state_left(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    static const std::regex drawn("[0-9A-HJKMNP-TV-Z]{26}");
    const std::string name =
        std::regex_replace(it->path().lexically_relative(root).generic_string(), drawn, "<id>");
    entries.push_back(it->is_directory() ? name + "/" : name + " " + std::to_string(it->file_size()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Holds the injection library to strace on `child_test`: the same count of each
// kind in an uninterrupted run, and, for every kind the child makes, killed at
// its first, a middle and its last call, the same calls made before the kill
// and the same files left behind. The child runs as one process; the project
// at `root` is put back from `pristine` before every run.
inline void expect_injection_matches(const ProjectCopy& pristine, const std::filesystem::path& root,
                                     const std::string& child_test, const CrashEnv& env) {
  auto dir = platform::PrivateTempDir::create("kiv-crash-proof-");
  ASSERT_TRUE(dir);
  pristine.restore();
  const std::map<std::string, int> traced =
      count_calls(CrashRoad{.child_test = child_test, .env = env}, dir->path() / "summary");
  pristine.restore();
  const std::map<std::string, int> injected = count_crash_calls(child_test, env);
  EXPECT_EQ(injected, traced);
  ASSERT_FALSE(traced.empty());
  for (const auto& [call, count] : traced) {
    for (const int n : {1, (count + 1) / 2, count}) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      const std::filesystem::path by_tracer = dir->path() / "tracer";
      const std::filesystem::path by_library = dir->path() / "library";
      pristine.restore();
      auto killed = platform::run_captured(
          {"strace", "-f", "-qq", "-o", by_tracer.string(), "-e", "trace=" + kinds_list(), "-e",
           "inject=" + call + ":signal=KILL:when=" + std::to_string(n), child_binary(),
           "--gtest_filter=" + child_test},
          child_options(env), {.timeout = std::chrono::seconds(120)});
      ASSERT_TRUE(killed) << killed.error().display();
      EXPECT_EQ(killed->stdout_bytes.find(kCrashResultMarker), std::string::npos) << "strace did not kill";
      const std::vector<std::string> tracer_state = state_left(root);
      expect_children_left_nothing_for_good();

      pristine.restore();
      // strace only watches here (it loads the library too, and makes none of the calls it stops at).
      CrashEnv preloaded = env;
      for (auto& setting :
           crash_inject_env({{"KIV_CRASH_INJECT_CALL", call}, {"KIV_CRASH_INJECT_WHEN", std::to_string(n)}}))
        preloaded.push_back(std::move(setting));
      auto stopped =
          platform::run_captured({"strace", "-f", "-qq", "-o", by_library.string(), "-e",
                                  "trace=" + kinds_list(), child_binary(), "--gtest_filter=" + child_test},
                                 child_options(std::move(preloaded)), {.timeout = std::chrono::seconds(120)});
      ASSERT_TRUE(stopped) << stopped.error().display();
      EXPECT_EQ(stopped->stdout_bytes.find(kCrashResultMarker), std::string::npos)
          << "the library did not kill";
      const std::vector<std::string> made = calls_made(by_tracer);
      // The child is one process: the killed call is its n-th of the kind, the ones before it ran.
      EXPECT_EQ(
          std::count_if(made.begin(), made.end(), [&](const std::string& c) { return c == "0 " + call; }),
          n - 1);
      EXPECT_EQ(calls_made(by_library), made);
      EXPECT_EQ(state_left(root), tracer_state);
      expect_children_left_nothing_for_good();
    }
  }
}

}  // namespace tracer

}  // namespace kiv::runtime::testing
