// File URLs (RFC 8089) of absolute paths, and the paths they name. The URL of
// a file is the key under which the store knows a file source, so its bytes
// must never change: the encoding is core::file_url's, frozen by the golden
// tests here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::source::locator {

// "file:///a/b%20c" for /a/b c; nothing for a path that is not absolute.
std::optional<std::string> file_url_for_path(const std::filesystem::path& path);

// The local absolute path of a file URL ("file://" then an empty or "localhost"
// host and an absolute path). "." and ".." segments are resolved as URL parsers
// do, then each segment is percent-decoded. Errors (InvalidInput):
// "file locator must not contain query or fragment",
// "file locator must identify a local absolute path".
core::Result<std::filesystem::path> path_for_file_url(std::string_view url);

}  // namespace kiv::source::locator
