// Test fixtures of the temporary directory: a private folder as a command
// killed while it held one leaves it (a child process makes it with
// PrivateTempDir::create, puts files in it and ends without removing it: the
// folder is marked, and nobody holds its lock), and folders of the user's own
// whose names have the shape of this program's, which no sweep may take.
// Header only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/temp_dir.hpp"

namespace kiv::platform::testing {

// Whether the child that made the folder is reaped, or left a zombie (ended,
// its descriptors and so its lock gone, its pid still answering).
enum class Maker { Reaped, Zombie };

struct AbandonedFolder {
  std::filesystem::path path;  // empty when it could not be made
  pid_t maker = -1;
};

// A folder "<prefix><pid>.XXXXXX" of `base` holding `files` (name, bytes),
// made so. The child makes it in a folder of its own below `base`, so that
// the sweep making it does takes nothing of `base`, and it is then moved
// into `base`.
inline AbandonedFolder abandon_private_folder(const std::filesystem::path& base, const std::string& prefix,
                                              const std::vector<std::pair<std::string, std::string>>& files,
                                              Maker left = Maker::Reaped) {
  std::string stage = (base / "making-abandoned-XXXXXX").native();
  if (::mkdtemp(stage.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << stage;
    return {};
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setenv("TMPDIR", stage.c_str(), 1);
    auto made = PrivateTempDir::create(prefix);
    std::string path;
    if (made) {
      for (const auto& [name, bytes] : files) std::ofstream(made->path() / name, std::ios::binary) << bytes;
      path = made->path().native();
    }
    (void)!::write(pipe_fds[1], path.data(), path.size());
    // Without the destructor, which would remove the folder; its lock goes with the process.
    ::_exit(made ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string path;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, n);
  ::close(pipe_fds[0]);
  // Ended, and so its lock released, before the folder is handed out.
  siginfo_t ended{};
  ::waitid(P_PID, child, &ended, WEXITED | (left == Maker::Zombie ? WNOWAIT : 0));
  if (path.empty()) {
    ADD_FAILURE() << "the child made no private folder in " << stage;
    return {};
  }
  const std::filesystem::path moved = base / std::filesystem::path(path).filename();
  std::error_code ec;
  std::filesystem::rename(path, moved, ec);
  if (ec) ADD_FAILURE() << "cannot move " << path << " to " << moved << ": " << ec.message();
  std::filesystem::remove(stage, ec);
  return {moved, child};
}

// Folders a user may keep in a temporary directory under names of the very
// shape this program gives its private folders ("kiv-...<digits>.<six
// letters or digits>"), whatever pid those digits are.
inline const std::vector<std::string>& users_folder_names() {
  static const std::vector<std::string> names = {
      "kiv-0.5.1.source",
      "kiv-v2.config",
      "kiv-notes-2024.backup",
      "kiv-build-17.linux1",
      "kiv-copy-1.a1B2c3",
      "kiv-preview-2.Zz9yY8",
      "kiv-restore-preview-99999.abc123",
      "kiv-upgrade-4242.XyZ789",
  };
  return names;
}

// The text of the user's file in each of those folders.
inline constexpr std::string_view kUsersNotes = "my notes";

// Makes each of those folders in `base` (where it is missing), with the file
// "notes.txt" and a folder "drafts" holding another; their paths.
inline std::vector<std::filesystem::path> plant_users_folders(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : users_folder_names()) {
    const std::filesystem::path path = base / name;
    std::filesystem::create_directories(path / "drafts");
    std::ofstream(path / "notes.txt", std::ios::binary) << kUsersNotes;
    std::ofstream(path / "drafts" / "plan.txt", std::ios::binary) << kUsersNotes;
    paths.push_back(path);
  }
  return paths;
}

// The folders of `paths` that are gone or no longer hold the user's files as made.
inline std::vector<std::string> users_folders_changed(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> changed;
  for (const std::filesystem::path& path : paths) {
    for (const std::filesystem::path& file : {path / "notes.txt", path / "drafts" / "plan.txt"}) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (!in.is_open() || text != kUsersNotes) {
        changed.push_back(path.filename());
        break;
      }
    }
  }
  return changed;
}

}  // namespace kiv::platform::testing
