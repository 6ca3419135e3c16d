// What the end-to-end tests keep of a finished program, a private folder that
// goes with its test, running a program (under any name, its output kept,
// closed or a pipe nobody reads), reading a file whole and writing one, and
// the JSON a program printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kiv_e2e {

struct ProcessRun {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `bytes` to `path`, making its folders first.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A new folder below the system's temporary folder (canonical), removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kiv-e2e-") {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    path_ = std::filesystem::canonical(mkdtemp(templ.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where a started program's standard output goes: a file the run keeps, nowhere (closed), or a pipe
// that nobody reads.
enum class Stdout { File, Closed, BrokenPipe };

// `program` with `args`, seeing `argv0` as its own path, started in `cwd` when one is given.
inline ProcessRun run_program(const std::string& program, const std::string& argv0,
                              const std::vector<std::string>& args, Stdout stdout_kind = Stdout::File,
                              const std::filesystem::path& cwd = {}) {
  TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int pipe_fds[2] = {-1, -1};
  switch (stdout_kind) {
    case Stdout::File:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdout::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stdout::BrokenPipe:
      EXPECT_EQ(pipe(pipe_fds), 0);
      close(pipe_fds[0]);  // nobody will ever read
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProcessRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_kind == Stdout::File) run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// `program` with `args` (its own path as argv[0]), started in `cwd` when one is given.
inline ProcessRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd = {}) {
  return run_program(program, program, args, Stdout::File, cwd);
}

// What the program printed on its standard output, read as JSON; discarded (not an object) when it is none.
inline nlohmann::json parsed_output(const ProcessRun& run) {
  return nlohmann::json::parse(run.out, nullptr, false);
}

}  // namespace kiv_e2e
