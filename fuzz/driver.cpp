// A small mutation fuzzer of our own, linked into every fuzz target.
//
// libFuzzer needs clang, and clang 14 cannot compile this tree (libstdc++ 12's std::expected),
// so the targets are driven by this loop instead: it replays a seed corpus, then applies
// deterministic, seeded mutations (bit flips, byte inserts and deletes, splices, repeated
// chunks, interesting bytes and UTF-8 sequences) to seeds and to mutants the target accepted,
// for a bounded number of runs or seconds. Coverage feedback is deliberately absent: the tree
// is built by g++ alone and the loop must stay simple enough to trust.
//
// The options are listed in kUsage below, which --help prints.
//
// Files named on the command line are replayed once each (to reproduce a saved input) and the
// loop is skipped unless --runs or --seconds is given. When the target fails a check, or a
// sanitizer or a fatal signal stops the process, the input is written to
// DIR/crash-<hash> before the process ends with a non-zero status.
//
// The time an input may take grows linearly with its length, so a reader whose time grows with
// the square of some shape of its input fails on a seed of that shape long enough for the square
// to outgrow the allowance, however fast it is on the rest. Under the sanitizers that is a few
// hundred KiB for the shapes met so far (emphasis openers before links in Markdown, a long YAML
// list): at a few KiB the square is lost in the linear part and in the machine's noise. An
// input over its allowance is run once more (the first run may have paid a one-time start-up or
// a busy machine); over it again, it is saved as slow-<hash> and ends the run (status 4). The
// default allowance leaves every target a wide margin in the instrumented build on a loaded
// machine: it catches growth of the wrong order, and the benchmarks measure speed. One input
// that runs longer than --hang-seconds is saved as hang-<hash> and ends the run (status 3),
// since nothing else would stop it.
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_target.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kiv::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- the input being run, reachable from signal and sanitizer callbacks -----------------

// Written before each run; read only by the crash paths, which must stay async-signal-safe.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
volatile sig_atomic_t g_running = 0;
char g_artifact_dir[1024] = ".";
std::atomic<bool> g_saved{false};
std::atomic<void (*)()> g_restore_output{nullptr};

// Gives the standard descriptors back to the driver before it reports, if a target had taken them.
void restore_output() {
  if (void (*restore)() = g_restore_output.exchange(nullptr)) restore();
}
std::atomic<int64_t> g_run_started_ms{-1};

// FNV-1a, so a saved input's name is stable across runs.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Async-signal-safe: builds the path by hand and uses only open/write/close.
void save_input(const char* prefix, const uint8_t* data, size_t size, bool announce) {
  char path[1200];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n + 1 < sizeof path) path[n++] = *s++;
  };
  put(g_artifact_dir);
  put("/");
  put(prefix);
  put("-");
  uint64_t h = fnv1a(data, size);
  for (int shift = 60; shift >= 0 && n + 1 < sizeof path; shift -= 4)
    path[n++] = "0123456789abcdef"[(h >> shift) & 15];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < size) {
      ssize_t w = ::write(fd, data + done, size - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  if (announce) {
    const char* msg = "\n==kiv-fuzz== input saved to ";
    [[maybe_unused]] ssize_t a = ::write(2, msg, std::strlen(msg));
    [[maybe_unused]] ssize_t b = ::write(2, path, n);
    [[maybe_unused]] ssize_t c = ::write(2, "\n", 1);
  }
}

void save_current_as_crash() {
  if (!g_running) return;  // between runs: nothing to blame
  if (g_saved.exchange(true)) return;
  restore_output();
  save_input("crash", g_current, g_current_size, true);
}

#if !defined(__SANITIZE_ADDRESS__)
void on_fatal_signal(int sig) {
  save_current_as_crash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
#endif

void on_abort(int sig) {
  save_current_as_crash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_crash_handlers() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers own SIGSEGV and friends and print the stack; they call this before exiting.
  __sanitizer_set_death_callback(save_current_as_crash);
#else
  // A stack overflow can only be reported from a stack of its own.
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
#endif
  ::signal(SIGABRT, on_abort);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- options ----------------------------------------------------------------------------

constexpr std::string_view kUsage = R"(usage: {} [OPTIONS] CORPUS_DIR_OR_FILE...

Replays every seed (each file of a folder, or a file named alone), then runs seeded mutations of
them. A file named alone is only replayed, unless --runs or --seconds is given.

  --runs N              mutated inputs to run (default 10000 when only folders are given)
  --seconds S           run mutated inputs for S seconds instead of a number of runs
  --seed N              seed of the mutation sequence (default 1); one seed, one sequence
  --max-len BYTES       longest mutated input (default 16384)
  --slow-ms MS          time any input may take, whatever its length (default 1000)
  --slow-ms-per-kib MS  time allowed on top of that for every KiB of the input (default 10);
                        an input over its allowance twice in a row ends the run (status 4)
  --hang-seconds S      one input running longer ends the run at once (default 120, status 3)
  --artifacts DIR       where failing inputs are saved (default .)
  --help                print this text
)";

struct Options {
  std::optional<uint64_t> runs;
  std::optional<double> seconds;
  uint64_t seed = 1;
  size_t max_len = 16 * 1024;
  int64_t slow_ms = 1000;
  int64_t slow_ms_per_kib = 10;
  int64_t hang_seconds = 120;
  std::string artifacts = ".";
  std::vector<std::string> inputs;
  bool help = false;

  // The time an input of `size` bytes may take.
  int64_t allowance_ms(size_t size) const {
    return slow_ms + static_cast<int64_t>(static_cast<uint64_t>(slow_ms_per_kib) * size / 1024);
  }
};

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    uint64_t n = 0;
    if (arg == "--help") {
      o.help = true;
    } else if (arg == "--runs" || arg == "--seed" || arg == "--max-len" || arg == "--slow-ms" ||
               arg == "--slow-ms-per-kib" || arg == "--hang-seconds" || arg == "--seconds") {
      auto v = value();
      if (!v || !parse_number(*v, n)) {
        fmt::print(stderr, "{} needs a whole number\n", arg);
        return std::nullopt;
      }
      if (arg == "--runs")
        o.runs = n;
      else if (arg == "--seed")
        o.seed = n;
      else if (arg == "--max-len")
        o.max_len = std::max<uint64_t>(n, 1);
      else if (arg == "--slow-ms")
        o.slow_ms = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
      else if (arg == "--slow-ms-per-kib")
        o.slow_ms_per_kib = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
      else if (arg == "--hang-seconds")
        o.hang_seconds = static_cast<int64_t>(std::max<uint64_t>(n, 1));
      else
        o.seconds = static_cast<double>(n);
    } else if (arg == "--artifacts") {
      auto v = value();
      if (!v) {
        fmt::print(stderr, "--artifacts needs a folder\n");
        return std::nullopt;
      }
      o.artifacts = std::string(*v);
    } else if (arg.starts_with("--")) {
      fmt::print(stderr, "unknown option {}\n", arg);
      return std::nullopt;
    } else {
      o.inputs.emplace_back(arg);
    }
  }
  return o;
}

// ---- mutations --------------------------------------------------------------------------

// splitmix64: small, fast and the same on every machine, so a seed names one sequence.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Bytes and short sequences that readers of text treat specially.
constexpr std::string_view kInteresting[] = {std::string_view("\0", 1),
                                             "\x7f",
                                             "\x80",
                                             "\xff",
                                             "\xc0\x80",
                                             "\xc3\xa9",
                                             "\xe2\x80\xa8",
                                             "\xe2\x82",
                                             "\xed\xa0\x80",      // a UTF-16 surrogate, invalid in UTF-8
                                             "\xef\xbb\xbf",      // byte order mark
                                             "\xef\xbc\x9a",      // fullwidth colon
                                             "\xf0\x9f\x98\x80",  // outside the BMP
                                             "\xf4\x90\x80\x80",  // past U+10FFFF
                                             "\t",
                                             "\r\n",
                                             "\n",
                                             " ",
                                             "\\",
                                             "\"",
                                             "'",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             ",",
                                             ":",
                                             "-",
                                             "/",
                                             "*",
                                             "?",
                                             "!",
                                             "&",
                                             "#",
                                             "=",
                                             "**",
                                             "[!",
                                             "{a,",
                                             "\\u0000",
                                             "\\ud800",
                                             "\\udc00\\ud800",
                                             "0",
                                             "-0",
                                             "1e999",
                                             "-1e-999",
                                             "1.5e+308",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "-9223372036854775808",
                                             "9223372036854775807",
                                             "true",
                                             "null",
                                             "~",
                                             "- ",
                                             ": ",
                                             "\n  ",
                                             "? ",
                                             "&a ",
                                             "*a",
                                             "!!str ",
                                             "|\n",
                                             "---\n",
                                             "...\n",
                                             "password=",
                                             "api_key: ",
                                             "Authorization: Bearer ",
                                             "eyJhbGciOiJIUzI1NiJ9.",
                                             "AKIA",
                                             "-----BEGIN PRIVATE KEY-----",
                                             "sk-",
                                             "ghp_",
                                             "export ",
                                             "env:\n",
                                             "<|endoftext|>",
                                             "'s",
                                             "'ll"};

void mutate(Bytes& b, const std::vector<Bytes>& pool, Rng& rng, size_t max_len) {
  switch (rng.below(9)) {
    case 0:  // flip one bit
      if (!b.empty()) b[rng.below(b.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
      break;
    case 1:  // set one byte
      if (!b.empty()) b[rng.below(b.size())] = static_cast<uint8_t>(rng.next());
      break;
    case 2: {  // insert random bytes
      size_t at = rng.below(b.size() + 1);
      size_t n = 1 + rng.below(8);
      for (size_t i = 0; i < n; ++i)
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng.next()));
      break;
    }
    case 3: {  // delete a range
      if (b.empty()) break;
      size_t at = rng.below(b.size());
      size_t n = 1 + rng.below(std::min<size_t>(b.size() - at, 16));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 4:
    case 5: {  // insert or overwrite with an interesting sequence
      std::string_view s = kInteresting[rng.below(std::size(kInteresting))];
      size_t at = rng.below(b.size() + 1);
      if (rng.below(2) == 0 || at + s.size() > b.size()) {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), s.begin(), s.end());
      } else {
        std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
      }
      break;
    }
    case 6: {  // splice: a piece of another input inserted here
      const Bytes& other = pool[rng.below(pool.size())];
      if (other.empty()) break;
      size_t from = rng.below(other.size());
      size_t n = 1 + rng.below(other.size() - from);
      size_t at = rng.below(b.size() + 1);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
               other.begin() + static_cast<std::ptrdiff_t>(from + n));
      break;
    }
    case 7: {  // repeat a chunk, which builds deep nesting and long runs
      if (b.empty()) break;
      size_t at = rng.below(b.size());
      size_t n = 1 + rng.below(std::min<size_t>(b.size() - at, 8));
      size_t times = 1 + rng.below(rng.below(4) == 0 ? 512 : 16);
      Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
      Bytes rep;
      for (size_t i = 0; i < times && rep.size() + chunk.size() <= max_len; ++i)
        rep.insert(rep.end(), chunk.begin(), chunk.end());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rep.begin(), rep.end());
      break;
    }
    default: {  // cross-over: head of this input, tail of another
      const Bytes& other = pool[rng.below(pool.size())];
      size_t cut = rng.below(b.size() + 1);
      size_t from = rng.below(other.size() + 1);
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
  }
  if (b.size() > max_len) b.resize(max_len);
}

// ---- running ------------------------------------------------------------------------------

struct Stats {
  uint64_t runs = 0;
  uint64_t accepted = 0;
  int64_t slowest_ms = 0;
  // The input that came closest to its time allowance, as a share of it: how much room is left.
  double closest_share = 0;
  size_t closest_size = 0;
  int64_t closest_ms = 0;
};

// Runs the target once on `input`; returns the milliseconds it took.
int64_t timed_run(const Bytes& input, bool& accepted) {
  g_current = input.data();
  g_current_size = input.size();
  g_running = 1;
  int64_t start = now_ms();
  g_run_started_ms.store(start);
  accepted = fuzz_one(input.data(), input.size()) != 0;
  int64_t took = now_ms() - start;
  g_run_started_ms.store(-1);
  g_running = 0;
  g_current = nullptr;
  g_current_size = 0;
  return took;
}

void run_one(const Bytes& input, const Options& o, Stats& stats, bool& accepted) {
  int64_t took = timed_run(input, accepted);
  const int64_t allowed = o.allowance_ms(input.size());
  if (took > allowed) {
    fmt::print(stderr, "==kiv-fuzz== {} bytes took {} ms, over the {} ms allowed; running it again\n",
               input.size(), took, allowed);
    took = timed_run(input, accepted);
    if (took > allowed) {
      save_input("slow", input.data(), input.size(), false);
      fmt::print(stderr,
                 "==kiv-fuzz== slow input: {} bytes took {} ms again, over the {} ms allowed ({} ms + {} ms "
                 "per KiB); saved as {}/slow-{:016x}\n",
                 input.size(), took, allowed, o.slow_ms, o.slow_ms_per_kib, g_artifact_dir,
                 fnv1a(input.data(), input.size()));
      std::fflush(stderr);
      std::_Exit(4);
    }
  }
  ++stats.runs;
  if (accepted) ++stats.accepted;
  stats.slowest_ms = std::max(stats.slowest_ms, took);
  const double share = allowed > 0 ? static_cast<double>(took) / static_cast<double>(allowed) : 0;
  if (share > stats.closest_share) {
    stats.closest_share = share;
    stats.closest_size = input.size();
    stats.closest_ms = took;
  }
}

// Ends the process when one input runs past the hang limit; nothing else would stop it.
void start_watchdog(int64_t hang_seconds) {
  std::thread([hang_seconds] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      int64_t started = g_run_started_ms.load();
      if (started >= 0 && now_ms() - started > hang_seconds * 1000) {
        const uint8_t* data = g_current;
        size_t size = g_current_size;
        restore_output();
        if (g_running) save_input("hang", data, size, true);
        fmt::print(stderr, "==kiv-fuzz== one input ran longer than {} s\n", hang_seconds);
        std::_Exit(3);
      }
    }
  }).detach();
}

bool read_file(const std::filesystem::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int run(int argc, char** argv) {
  std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) {
    fmt::print(stderr, "run {} --help for the options\n", argv[0]);
    return 2;
  }
  const Options& o = *parsed;
  if (o.help) {
    fmt::print(kUsage, argv[0]);
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.artifacts, ec);
  std::snprintf(g_artifact_dir, sizeof g_artifact_dir, "%s", o.artifacts.c_str());
  install_crash_handlers();
  start_watchdog(o.hang_seconds);

  std::vector<Bytes> seeds;
  bool named_files = false;
  for (const std::string& input : o.inputs) {
    std::filesystem::path p(input);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // directory order differs between machines
    } else {
      files.push_back(p);
      named_files = true;
    }
    for (const auto& f : files) {
      Bytes b;
      if (!read_file(f, b)) {
        fmt::print(stderr, "cannot read {}\n", f.string());
        return 2;
      }
      seeds.push_back(std::move(b));
    }
  }
  if (seeds.empty()) seeds.emplace_back();

  Stats stats;
  auto begin = Clock::now();
  bool accepted = false;
  for (const Bytes& s : seeds) run_one(s, o, stats, accepted);

  const bool loop = o.runs || o.seconds || !named_files;
  const uint64_t max_runs = o.runs ? *o.runs : (o.seconds ? UINT64_MAX : (named_files ? 0 : 10000));
  // Mutants the target accepted join the pool, up to a bound, replacing older ones.
  std::vector<Bytes> pool = seeds;
  const size_t seed_count = seeds.size();
  const size_t pool_cap = seed_count + 256;
  Rng rng{o.seed};
  uint64_t mutated = 0;
  while (loop && mutated < max_runs) {
    if (o.seconds && std::chrono::duration<double>(Clock::now() - begin).count() >= *o.seconds) break;
    Bytes b = pool[rng.below(pool.size())];
    size_t rounds = 1 + rng.below(4);
    for (size_t i = 0; i < rounds; ++i) mutate(b, pool, rng, o.max_len);
    run_one(b, o, stats, accepted);
    ++mutated;
    if (accepted) {
      if (pool.size() < pool_cap)
        pool.push_back(std::move(b));
      else
        pool[seed_count + rng.below(pool_cap - seed_count)] = std::move(b);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  fmt::print(
      "{}: {} runs ({} seeds, {} accepted) in {:.1f} s, seed {}; slowest input {} ms; closest to its time "
      "allowance: {:.0f}% ({} bytes, {} ms)\n",
      argv[0], stats.runs, seed_count, stats.accepted, secs, o.seed, stats.slowest_ms,
      stats.closest_share * 100, stats.closest_size, stats.closest_ms);
  return 0;
}

}  // namespace

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  KIV_FUZZ_CHECK(fd >= 0, std::strerror(errno));
  return fd;
}

void empty_memory_file(int fd) {
  KIV_FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, std::strerror(errno));
}

std::string read_memory_file(int fd) {
  std::string text;
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    KIV_FUZZ_CHECK(n >= 0, std::strerror(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
}

void set_output_restorer(void (*restore)()) {
  g_restore_output.store(restore);
}

[[noreturn]] void check_failed(const char* file, int line, const char* condition, std::string_view detail) {
  restore_output();
  fmt::print(stderr, "==kiv-fuzz== check failed at {}:{}: {}\n  {}\n", file, line, condition, detail);
  std::fflush(stderr);
  save_current_as_crash();
  std::_Exit(1);
}

}  // namespace kiv::fuzz

int main(int argc, char** argv) {
  return kiv::fuzz::run(argc, argv);
}
