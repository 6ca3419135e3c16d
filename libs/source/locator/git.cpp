#include "source/locator/git.hpp"

#include <fmt/format.h>

#include <charconv>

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

platform::SpawnOptions git_spawn_options() {
  return {.env_remove = git_repository_variables(), .env_set = {{"GIT_OPTIONAL_LOCKS", "0"}}};
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? fmt::format("Git: timed out after {} s", ms / 1000)
                        : fmt::format("Git: timed out after {} ms", ms);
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
  auto run = platform::run_captured(argv, git_spawn_options(),
                                    {.stdout_cap = options.output_cap, .timeout = options.timeout});
  if (!run) {
    // The spawner's text is "<program>: <system error text>".
    std::string_view text = run.error().text;
    const std::string prefix = options.program + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return core::fail(core::Error::source_unavailable(fmt::format("Git: {}", text)));
  }
  if (run->timed_out) return core::fail(core::Error::source_unavailable(timeout_text(options.timeout)));
  // Cut short on purpose: the caller sees more than its cap and refuses.
  if (run->stdout_overflow) return std::move(run->stdout_bytes);
  if (!run->status.success())
    return core::fail(
        core::Error::source_unavailable(std::string(core::text::trim(lossy_utf8(run->stderr_bytes)))));
  return std::move(run->stdout_bytes);
}

core::Result<GitObjectReader> GitObjectReader::start(const std::filesystem::path& project_root,
                                                     const GitOptions& options) {
  const std::vector<std::string> argv{options.program, "-C", project_root.native(), "cat-file",
                                      "--batch-command"};
  auto child = platform::PipedChild::start(argv, git_spawn_options());
  if (!child) {
    std::string_view text = child.error().text;
    const std::string prefix = options.program + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return core::fail(core::Error::source_unavailable(fmt::format("Git: {}", text)));
  }
  GitObjectReader reader;
  reader.child_ = std::move(*child);
  reader.options_ = options;
  return reader;
}

core::Error GitObjectReader::failure(const core::Error& error) const {
  if (child_.timed_out()) return core::Error::source_unavailable(timeout_text(options_.timeout));
  return core::Error::source_unavailable(fmt::format("Git: {}", error.text));
}

core::Result<GitObjectInfo> GitObjectReader::ask(std::string_view command, std::string_view object) {
  if (object.find('\n') != std::string_view::npos)
    return core::fail(core::Error::invalid_input("Git object name holds a line break"));
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  if (auto sent = child_.write_all(fmt::format("{} {}\n", command, object), deadline); !sent)
    return core::fail(failure(sent.error()));
  // "<id> <type> <size>", or "<object> missing" / "<object> ambiguous".
  auto line = child_.read_line(deadline, object.size() + 256);
  if (!line) return core::fail(failure(line.error()));
  const std::string_view text = *line;
  if (text.ends_with(" missing") || text.ends_with(" ambiguous")) return GitObjectInfo{};
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos)
    return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
  GitObjectInfo info{.found = true,
                     .id = std::string(text.substr(0, first)),
                     .type = std::string(text.substr(first + 1, second - first - 1))};
  const std::string_view size = text.substr(second + 1);
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), info.size);
  if (size.empty() || ec != std::errc() || end != size.data() + size.size())
    return core::fail(core::Error::source_unavailable("Git: unexpected cat-file answer"));
  return info;
}

core::Result<GitObjectInfo> GitObjectReader::info(std::string_view object) {
  return ask("info", object);
}

core::Result<GitBlob> GitObjectReader::blob(std::string_view object, uint64_t cap) {
  GitBlob out;
  KIV_TRY_ASSIGN(out.info, ask("contents", object));
  if (!out.info.found) return out;
  if (out.info.type != "blob" || out.info.size > cap) {
    // The child is mid-answer; it is ended rather than read to the end of bytes nobody wants.
    child_ = platform::PipedChild();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  // The bytes are followed by one line feed.
  auto bytes = child_.read_exact(static_cast<size_t>(out.info.size) + 1, deadline);
  if (!bytes) return core::fail(failure(bytes.error()));
  bytes->pop_back();
  out.bytes = std::move(*bytes);
  out.read = true;
  return out;
}

}  // namespace kiv::source::locator
