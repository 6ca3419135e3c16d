/*
 * Reads, writes and lists files for the workspace tests, and makes the names an interrupted write
 * leaves behind. For such a name the backend builds and parses a real temporary one, of which the
 * machine part is kept and the process number replaced. Reading does not fail on absence: a file
 * that cannot be opened gives "(missing)", a folder that cannot be opened an empty list.
 */
#include "workspace/testing/project_files.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "workspace/backend/local_files.hpp"

namespace kiv::workspace::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

int64_t ended_pid() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // _exit skips the exit handlers and buffered output copied from the test process, which would
  // otherwise run or be flushed a second time.
  if (child == 0) ::_exit(0);
  // Without the wait the child would stay a zombie, and its number would still look alive to
  // kill(pid, 0).
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::string staged_name(std::string_view target, int64_t pid) {
  auto mine = backend::parse_staged_name(backend::temporary_path(std::string(target)).filename().native());
  if (!mine) throw std::runtime_error("temporary_path gave a name parse_staged_name refuses");
  // With machine part m, target "x" and pid 7 this gives ".x.m.7.1.kiv-tmp".
  return fmt::format(".{}.{}.{}.1.kiv-tmp", target, mine->machine, pid);
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kiv::workspace::testing
