// The built `kiv` run with the kill loops' injection library preloaded
// (libs/runtime/testing/crash_inject.c): killed on entry to its N-th call of
// one kind (that call never runs), or counting the calls of each kind that
// an uninterrupted run makes. The tests that include it are built with
// KIV_CRASH_INJECT naming the library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "process_run.hpp"

namespace kiv_e2e {

// The kinds the injection library counts, in the order of its count file's slots.
inline constexpr const char* kInjectedKinds[] = {"write",    "fsync",     "fdatasync", "syncfs", "rename",
                                                 "renameat", "renameat2", "link",      "linkat", "unlink",
                                                 "unlinkat", "mkdir",     "mkdirat"};

inline bool injection_usable() {
  return std::filesystem::exists(KIV_CRASH_INJECT);
}

// `kiv args` with the library preloaded and `settings` in its environment. A
// sanitizer runtime that finds a library loaded before it would refuse to
// start; the library is not instrumented and calls through.
inline ProcessRun run_injected(std::vector<std::string> settings, const std::vector<std::string>& args) {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> line{std::string("LD_PRELOAD=") + KIV_CRASH_INJECT,
                                "ASAN_OPTIONS=" + std::string(given ? given : "") +
                                    (given && *given ? ":" : "") + "verify_asan_link_order=0"};
  for (std::string& setting : settings) line.push_back(std::move(setting));
  line.push_back(KIV_BINARY);
  line.insert(line.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", "/usr/bin/env", line);
}

// `kiv args` killed on entry to its n-th `call`.
inline ProcessRun run_killed_at(const std::string& call, int n, const std::vector<std::string>& args) {
  return run_injected({"KIV_CRASH_INJECT_CALL=" + call, "KIV_CRASH_INJECT_WHEN=" + std::to_string(n)}, args);
}

// Each kind of call a run counted into `summary` (KIV_CRASH_INJECT_COUNT) made, with how many times, in the
// library's order.
inline std::vector<std::pair<std::string, int>> read_counts(const std::filesystem::path& summary) {
  std::vector<std::pair<std::string, int>> counts;
  std::ifstream in(summary, std::ios::binary);
  for (const char* kind : kInjectedKinds) {
    std::uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n)) break;
    if (n > 0) counts.emplace_back(kind, static_cast<int>(n));
  }
  return counts;
}

// Each kind an uninterrupted run of `kiv args` calls, with how many times, in
// the library's order; `summary` is the file the counts are added to.
inline std::vector<std::pair<std::string, int>> count_calls(const std::vector<std::string>& args,
                                                            const std::filesystem::path& summary) {
  std::filesystem::remove(summary);
  const ProcessRun run = run_injected({"KIV_CRASH_INJECT_COUNT=" + summary.string()}, args);
  EXPECT_EQ(run.exit, 0) << run.err;
  return read_counts(summary);
}

}  // namespace kiv_e2e
