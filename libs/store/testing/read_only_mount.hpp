// Running a piece of a test where a folder is seen through a read-only mount,
// as a project on a read-only file system is.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kiv::store::testing {

// Runs `body` in a child process that sees `folder` through a read-only bind
// mount of its own (in a private mount namespace, made inside a user
// namespace when the test is not the superuser) and gives the text `body`
// returned (with how it ended, where it crashed or failed). None when the
// system lets the test make no such mount; the caller then skips.
std::optional<std::string> on_read_only_mount(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body);

}  // namespace kiv::store::testing
