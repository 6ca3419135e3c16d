// Reading a JSON document that a caller names with `--input`: the file itself
// must be a plain file, never followed through a link in its last component,
// read by the one bounded regular-file reader (platform/regular_file.hpp), or
// by a child process where it is one of the store's own files
// (store/opening/store_files.hpp), and its text free of secrets. Each command
// words its own refusals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::cli::inline common {

// Whether the document's text goes through the secret screen. Only a document
// that holds secrets by nature (the workspace's credentials) is read without it.
enum class SecretScreen : uint8_t { Refuse, Skip };

struct InputDocumentRules {
  uint64_t limit = 0;
  // InvalidInput for a directory, a link or anything else that is not a regular file.
  std::string_view not_regular;
  // The refusal of `size` bytes, seen on the open file or counted while reading.
  std::function<core::Error(uint64_t size)> too_large;
  SecretScreen screen = SecretScreen::Refuse;
};

// The bytes of the file; Io when it cannot be opened, inspected or read, and
// the secret screen's RuleViolation unless the rules skip it. `database` is
// the project's store.
core::Result<std::string> read_input_document(const std::filesystem::path& path,
                                              const std::filesystem::path& database,
                                              const InputDocumentRules& rules);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
