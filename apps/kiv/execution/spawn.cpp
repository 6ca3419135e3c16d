#include "kiv/execution/spawn.hpp"

#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace kiv::cli::execution {
namespace {

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnState {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnState() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnState(const SpawnState&) = delete;
  SpawnState& operator=(const SpawnState&) = delete;
};

}  // namespace

std::expected<pid_t, int> spawn(const SpawnRequest& request) {
  SpawnState state;
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (int rc = posix_spawn_file_actions_adddup2(&state.actions, streams[target], target); rc != 0)
      return std::unexpected(rc);
  }
  // Descriptors our own caller left inheritable (a pipe of a shell or a host)
  // must not keep it waiting for as long as the command runs.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&state.actions, 3); rc != 0)
    return std::unexpected(rc);
  if (request.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&state.actions, request.cwd->c_str()); rc != 0)
      return std::unexpected(rc);
  }
  // The child starts with no blocked signal and SIGPIPE at its default, whatever we set for ourselves.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&state.attributes, &none);
  posix_spawnattr_setsigdefault(&state.attributes, &pipe_default);
  if (int rc = posix_spawnattr_setflags(&state.attributes, flags); rc != 0) return std::unexpected(rc);

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& word : request.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = request.search_path ? posix_spawnp(&pid, request.program.c_str(), &state.actions,
                                                    &state.attributes, argv.data(), environ)
                                     : posix_spawn(&pid, request.program.c_str(), &state.actions,
                                                   &state.attributes, argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace kiv::cli::execution
