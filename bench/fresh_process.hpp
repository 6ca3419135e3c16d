// Benchmarks that time whole commands run a child copy of themselves per measurement: a fresh
// process pays what every `kiv` command pays (start, table loads, store open).
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::bench {

struct ProcessRun {
  std::string output;  // the child's standard output
  double wall_ms = 0;
  double cpu_ms = 0;  // user and system time of the whole child
};

// This process's own peak resident set (VmHWM), read from /proc; 0 when it cannot be read. A child
// prints it for its parent: the kernel's figure for a child (wait4's ru_maxrss) also holds the
// parent's peak, as the child starts on the parent's address space (posix_spawn clones it without
// copying) and takes over its peak when it replaces it by exec.
inline double own_peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Runs `args` (the program first) as a fresh process and collects its standard output; nothing
// when it could not start or did not exit with status 0.
inline std::optional<ProcessRun> run_fresh_process(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  ProcessRun run;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  run.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return run;
}

// The value at fraction `p` (0..1) of the sorted values, nearest rank.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace kiv::bench
