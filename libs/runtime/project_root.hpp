// Where a project's runtime state lives, and the receipts written beside it.
// Every handler that works on a project turns the global `--project` argument
// into the project's canonical `.kiv` directory here first, and refuses a
// runtime directory that cannot be trusted (one that leads outside the root).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/receipt_file.hpp"

namespace kiv::runtime {

enum class RootMode {
  Read,   // `.kiv` must exist
  Write,  // `.kiv` is created when missing (init and source initialisation only)
};

// The canonical runtime directory of the project named by `project` (relative
// to the working directory). Errors: Io when the project path cannot be made
// canonical, or when `.kiv` cannot be created; RuleViolation "project directory
// is read-only" (writing only: the root has no write permission bits);
// SourceUnavailable "<root>/.kiv: <system error>" when `.kiv` cannot be made
// canonical; RuleViolation "runtime directory escapes project root" when it is
// not a directory inside the root.
core::Result<std::filesystem::path> resolve_project_root(std::string_view project, RootMode mode);

// RuleViolation "project directory is read-only" when the directory has no
// write permission bit for anyone (access(2) would answer wrongly for root);
// Io when it cannot be looked at.
core::Status refuse_read_only_directory(const std::filesystem::path& directory);

// Replaces `receipt.json` inside `directory` (absolute, no "..", opened
// component by component) with `receipt` as pretty JSON without a final line
// feed, through a fresh "receipt-<ULID>.tmp" that is flushed and renamed, so a
// reader sees the old receipt or the new one, never a part.
core::Status write_receipt_file(const std::filesystem::path& directory, const core::Json& receipt);
// The same with the receipt's text as its writer formed it; and any file of
// a directory replaced the same way (`replace_file_in`).
using mutation::replace_file_in;
using mutation::write_receipt_text;

// Whether `inner` is `outer` or below it, compared component by component.
using mutation::path_lies_inside;

// "sha256:" and the hex digest of a text composed by a handler.
std::string fingerprint_text(std::string_view text);

}  // namespace kiv::runtime
