/*
 * Starts the running program again as the supervisor of one execution. A missing executable path
 * or a root that is not UTF-8 is returned as an error. A failure to open the null device or to
 * spawn becomes text inside a successful result, so the caller can still print the registered
 * execution.
 */
#include "kiv/execution/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "kiv/execution/error_category.hpp"
#include "kiv/execution/spawn.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::cli::execution {
namespace {

// A view of a literal, so data() ends in the null byte that readlink needs.
constexpr std::string_view kSelf = "/proc/self/exe";

core::Result<std::string> own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(kSelf.data(), path.data(), path.size());
  if (n < 0) return core::fail(platform::io_error(kSelf, errno));
  // readlink cuts a long path without an error, so a completely filled buffer is treated as too
  // long. The longest path accepted is 4095 bytes.
  if (static_cast<size_t>(n) == path.size()) return core::fail(platform::io_error(kSelf, ENAMETOOLONG));
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string dispatch_error(int err) {
  return "supervisor spawn failed (" + std::string(error_category_name(err)) +
         "); intent remains registered, no automatic retry";
}

}  // namespace

std::vector<std::string> worker_arguments(std::string_view canonical_root, std::string_view id) {
  return {"--project", std::string(canonical_root), "execution", "worker", std::string(id)};
}

core::Result<std::optional<std::string>> dispatch_worker(const std::filesystem::path& root,
                                                         const std::string& execution_id) {
  KIV_TRY_ASSIGN(const std::string program, own_executable());
  const std::string& root_text = root.native();
  if (!core::text::is_valid_utf8(root_text))
    return core::fail(core::Error::invalid_input("non UTF-8 project path"));

  platform::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return dispatch_error(errno);
  // The first argument is the resolved path, while the image that is run is named by kSelf.
  std::vector<std::string> argv = {program};
  for (std::string& word : worker_arguments(root_text, execution_id)) argv.push_back(std::move(word));
  // The running image itself, even when its file was replaced since it started.
  auto started = spawn({.program = std::string(kSelf),
                        .argv = std::move(argv),
                        .stdin_fd = null_device.get(),
                        .stdout_fd = null_device.get(),
                        .stderr_fd = null_device.get(),
                        .new_session = true});
  // The spawn error is an errno value, which the text turns into a category name.
  if (!started) return dispatch_error(started.error());
  return std::nullopt;
}

}  // namespace kiv::cli::execution
