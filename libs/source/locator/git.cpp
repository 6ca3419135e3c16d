#include "source/locator/git.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace kiv::source::locator {
namespace {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = 0;
    core::text::append_utf8(out, core::text::decode_utf8(bytes, i, &n));
    i += n;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& git_repository_variables() {
  // `git rev-parse --local-env-vars`, plus the namespace that selects refs.
  static const std::vector<std::string> names = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                 "GIT_CONFIG",
                                                 "GIT_CONFIG_PARAMETERS",
                                                 "GIT_CONFIG_COUNT",
                                                 "GIT_OBJECT_DIRECTORY",
                                                 "GIT_DIR",
                                                 "GIT_WORK_TREE",
                                                 "GIT_IMPLICIT_WORK_TREE",
                                                 "GIT_GRAFT_FILE",
                                                 "GIT_INDEX_FILE",
                                                 "GIT_NO_REPLACE_OBJECTS",
                                                 "GIT_REPLACE_REF_BASE",
                                                 "GIT_PREFIX",
                                                 "GIT_INTERNAL_SUPER_PREFIX",
                                                 "GIT_SHALLOW_FILE",
                                                 "GIT_COMMON_DIR",
                                                 "GIT_NAMESPACE"};
  return names;
}

core::Result<std::string> run_git(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& args, const GitOptions& options) {
  std::vector<std::string> argv{options.program, "-C", project_root.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions spawn{.env_remove = git_repository_variables(),
                               .env_set = {{"GIT_OPTIONAL_LOCKS", "0"}}};
  auto run = platform::run_captured(argv, std::move(spawn),
                                    {.stdout_cap = options.output_cap, .timeout = options.timeout});
  if (!run) {
    // The spawner's text is "<program>: <system error text>".
    std::string_view text = run.error().text;
    const std::string prefix = options.program + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return core::fail(core::Error::source_unavailable(fmt::format("Git: {}", text)));
  }
  if (run->timed_out) {
    const auto ms = options.timeout.count();
    return core::fail(
        core::Error::source_unavailable(ms % 1000 == 0 ? fmt::format("Git: timed out after {} s", ms / 1000)
                                                       : fmt::format("Git: timed out after {} ms", ms)));
  }
  // Cut short on purpose: the caller sees more than its cap and refuses.
  if (run->stdout_overflow) return std::move(run->stdout_bytes);
  if (!run->status.success())
    return core::fail(
        core::Error::source_unavailable(std::string(core::text::trim(lossy_utf8(run->stderr_bytes)))));
  return std::move(run->stdout_bytes);
}

}  // namespace kiv::source::locator
