// Files and folders the workspace tests build their projects and stores from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::workspace::testing {

// Writes the bytes, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or "(missing)".
std::string read_file(const std::filesystem::path& path);

}  // namespace kiv::workspace::testing

namespace kiv::workspace::testing {
inline std::string to_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}
}  // namespace kiv::workspace::testing
