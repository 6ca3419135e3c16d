#include "workspace/state/exchange_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>

#include "core/codec/record_layout.hpp"
#include "core/time.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/path_rules/path_rules.hpp"

namespace kiv::core::codec {

using workspace::state::FileConflict;
using workspace::state::FileState;
using workspace::state::HandoffState;
using workspace::state::WorkspaceState;

// Keys the format does not name are passed over, so an older or newer
// machine's additions never make the file unreadable.
KIV_RECORD_LAYOUT(FileState, .name = "struct FileState", .unknown = Unknown::Skip,
                  .fields = {field<&R::base_sha>(), field<&R::synced_at>().omit_when_absent()});
KIV_RECORD_LAYOUT(HandoffState, .name = "struct HandoffState", .unknown = Unknown::Skip,
                  .fields = {field<&R::sha256>().omit_when_absent(), field<&R::etag>().omit_when_absent(),
                             field<&R::pushed_at>().omit_when_absent(),
                             field<&R::pulled_at>().omit_when_absent()});
KIV_RECORD_LAYOUT(WorkspaceState, .name = "struct State", .unknown = Unknown::Skip,
                  .fields = {field<&R::schema>(), field<&R::files>(), field<&R::handoffs>()});
KIV_RECORD_LAYOUT(FileConflict, .fields = {field<&R::path>(), field<&R::expected_remote>(),
                                           field<&R::actual_remote>(), field<&R::local>()});

}  // namespace kiv::core::codec

namespace kiv::workspace::state {
namespace {

bool is_project_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  bool alphanumeric = false;
  for (char c : key) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '.' && c != '_') return false;
    alphanumeric = alphanumeric || letter_or_digit;
  }
  return alphanumeric;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

core::Status create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail(platform::io_error(folder.native(), ec.value()));
  return {};
}

core::Result<platform::UniqueFd> take_exchange_lock(const std::filesystem::path& state_path) {
  KIV_TRY(create_folder(folder_of(state_path)));
  std::filesystem::path lock_path = state_path;
  lock_path += ".lock";
  KIV_TRY_ASSIGN(platform::UniqueFd fd, platform::open_no_follow(lock_path, O_RDWR | O_CREAT, 0666));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return core::fail(core::Error::workspace_contended(fmt::format(
          "another workspace exchange is running for {}; try again when it ends", state_path.string())));
    return core::fail(platform::io_error(lock_path.native(), errno));
  }
  return fd;
}

}  // namespace

int64_t now_seconds() {
  auto millis = core::now_unix_millis();
  if (!millis || *millis < 0) return 0;
  return *millis / 1000;
}

std::string state_text(const WorkspaceState& state) {
  return core::codec::to_pretty_text(state);
}

core::Result<ExchangeContext> load_state(const config::WorkspaceConfig& config,
                                         std::unique_ptr<backend::WorkspaceStore> store) {
  if (!is_project_key(config.project_key))
    return core::fail(core::Error::invalid_input(
        fmt::format("workspace project.key {} must be 1..128 characters of letters, digits, '-' or '_'",
                    path_rules::quoted(config.project_key))));
  KIV_TRY_ASSIGN(platform::UniqueFd lock, take_exchange_lock(config.state_path));
  // What this machine's killed exchanges left staged in the tracked tree goes
  // first, whatever this one then does: none of it is ever a tracked file.
  backend::remove_stale_staged_in_track(config.root, config.track);
  KIV_TRY_ASSIGN(std::optional<std::string> bytes, backend::read_owned_file(config.state_path));
  WorkspaceState state;
  if (bytes) {
    auto read = core::codec::read_text<WorkspaceState>(*bytes);
    if (!read)
      return core::fail(core::Error::invalid_input(fmt::format(
          "workspace state {} is not readable: {}", config.state_path.string(), read.error().text)));
    state = std::move(*read);
  }
  return ExchangeContext{.project_key = config.project_key,
                         .root = config.root,
                         .host = config.host,
                         .state_path = config.state_path,
                         .track = config.track,
                         .store = std::move(store),
                         .concurrency = config.store.concurrency,
                         .state = std::move(state),
                         .cancel = nullptr,
                         .config_path = config.config_path,
                         .exchange_lock = std::move(lock)};
}

core::Status save_state(const ExchangeContext& context) {
  const std::filesystem::path folder = folder_of(context.state_path);
  KIV_TRY(create_folder(folder));
  // What a killed save left beside the state file goes first.
  backend::remove_stale_staged_in(folder);
  return backend::write_file_atomically(context.state_path, state_text(context.state));
}

}  // namespace kiv::workspace::state
