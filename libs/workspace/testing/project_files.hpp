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
