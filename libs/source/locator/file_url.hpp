// File URLs (RFC 8089) of absolute paths. The URL of a file is the key under
// which the store knows a file source, so its bytes must never change: the
// percent-encoding set below is pinned and frozen by golden tests.
//
// Each path component is percent-encoded byte by byte (upper-case hex) when the
// byte is a control character, space, DEL, not ASCII, or one of " # % < > ? `
// \ { }; every other byte is written as it is. Components are joined with "/";
// empty and "." components are dropped.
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
