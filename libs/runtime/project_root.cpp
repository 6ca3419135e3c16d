/*
 * Turns a project path into its canonical `.kiv` directory and passes receipts on to the mutation
 * code that writes them. resolve_project_root works in a fixed order: canonical root, permission
 * check, creation of `.kiv`, canonical `.kiv`, containment. The permission check and the creation
 * belong to write mode, so a read leaves the disk as it was.
 */
#include "runtime/project_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/hash.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

core::Error io_from(const fs::path& path, const std::error_code& ec) {
  return core::Error::io(source::access::path_label(path) + ": " + ec.message() + " (os error " +
                         std::to_string(ec.value()) + ")");
}

}  // namespace

core::Result<fs::path> resolve_project_root(std::string_view project, RootMode mode) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(project), ec);
  if (ec) return core::fail(io_from(fs::path(project), ec));
  if (mode == RootMode::Write) KIV_TRY(refuse_read_only_directory(root));
  const fs::path runtime = root / ".kiv";
  if (mode == RootMode::Write) {
    struct stat st {};
    // lstat does not follow links, so a `.kiv` link, even a dangling one, counts as present and is
    // left for the canonical call to judge.
    if (::lstat(runtime.c_str(), &st) != 0 && ::mkdir(runtime.c_str(), 0777) != 0) {
      return core::fail(platform::io_error(source::access::path_label(runtime), errno));
    }
  }
  const fs::path canonical = fs::canonical(runtime, ec);
  if (ec) {
    return core::fail(core::Error::source_unavailable(source::access::path_label(runtime) + ": " +
                                                      ec.message() + " (os error " +
                                                      std::to_string(ec.value()) + ")"));
  }
  // Links are resolved by now: a `.kiv` link to `<root>/inner` passes and yields that path, while
  // one to a sibling of the root is refused.
  if (!path_lies_inside(canonical, root) || !fs::is_directory(canonical, ec)) {
    return core::fail(core::Error::rule_violation("runtime directory escapes project root"));
  }
  return canonical;
}

core::Status refuse_read_only_directory(const fs::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0)
    return core::fail(platform::io_error(source::access::path_label(directory), errno));
  // Mode 0555 leaves no bit under this mask and is refused; 0755 keeps the owner's bit and passes.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return core::fail(core::Error::rule_violation("project directory is read-only"));
  return {};
}

core::Status write_receipt_file(const fs::path& directory, const core::Json& receipt) {
  return write_receipt_text(directory, core::json::pretty(receipt));
}

std::string fingerprint_text(std::string_view text) {
  return core::hash::sha256_fingerprint(text);
}

}  // namespace kiv::runtime
