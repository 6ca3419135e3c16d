// Files and folders the workspace tests build their projects and stores from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::workspace::testing {

// Writes the bytes, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or "(missing)".
std::string read_file(const std::filesystem::path& path);

// The number of a process that has ended, as a killed writer's is.
int64_t ended_pid();
// The name a write of this machine that was killed before its move left
// beside `target`; `pid` is the writer's (an ended one unless given).
std::string staged_name(std::string_view target, int64_t pid = ended_pid());
// The names in a folder, dot names included, in byte order.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace kiv::workspace::testing

namespace kiv::workspace::testing {
inline std::string to_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}
}  // namespace kiv::workspace::testing
