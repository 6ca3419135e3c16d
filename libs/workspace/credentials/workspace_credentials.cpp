/*
 * Keeps one access key pair in a JSON file and falls back to environment variables when the file
 * has no usable pair. A store fills a temporary file beside the target and moves it into place, so
 * a load never meets a half-written one. resolve goes through load and stops on a broken file,
 * while status parses the bytes itself and turns the same failure into plain flags. Nothing is
 * cached between calls.
 */
#include "workspace/credentials/workspace_credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/backend/local_files.hpp"

namespace kiv::core::codec {

using workspace::credentials::Credentials;
using workspace::credentials::CredentialStatus;

// Members with other names are passed over; a null token is none and is not written.
KIV_RECORD_LAYOUT(Credentials, .name = "struct WorkspaceCredentials", .unknown = Unknown::Skip,
                  .fields = {field<&R::access_key>(), field<&R::secret_key>(),
                             field<&R::session_token>().omit_when_absent()});
KIV_RECORD_LAYOUT(CredentialStatus,
                  .fields = {field<&R::path>(), field<&R::present>(), field<&R::complete>(),
                             field<&R::access_key>(), field<&R::secret_key>(), field<&R::session_token>(),
                             field<&R::mode>().omit_when_absent()});

}  // namespace kiv::core::codec

namespace kiv::workspace::credentials {
namespace {

// A bare file name has an empty parent path, which names no folder to create or flush.
std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// A variable that is unset or not UTF-8 text counts as unset.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::text::is_valid_utf8(value)) return std::nullopt;
  // Copied because a later change to the environment may overwrite what getenv points to.
  return std::string(value);
}

core::Result<std::optional<Credentials>> parse(const std::filesystem::path& file, std::string_view bytes) {
  auto read = core::codec::read_text<Credentials>(bytes);
  if (!read)
    return core::fail(core::Error::invalid_input(
        fmt::format("workspace credentials {}: {}", file.string(), read.error().text)));
  return std::optional<Credentials>(std::move(*read));
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  // Swaps the last extension, so workspace-credentials.json becomes workspace-credentials.json.tmp
  // in the same folder.
  temp.replace_extension(".json.tmp");
  return temp;
}

core::Status store(const std::filesystem::path& file, const Credentials& credentials) {
  std::vector<std::string_view> missing;
  if (credentials.access_key.empty()) missing.push_back("access_key");
  if (credentials.secret_key.empty()) missing.push_back("secret_key");
  // Checked before the disk is touched, so a refused pair leaves no folder behind.
  if (!missing.empty())
    return core::fail(
        core::Error::invalid_input(fmt::format("credentials require {}", fmt::join(missing, " and "))));
  std::error_code ec;
  // The return value is also false for a folder that already exists, so only ec tells a failure.
  std::filesystem::create_directories(folder_of(file), ec);
  if (ec) return core::fail(platform::io_error(folder_of(file).native(), ec.value()));
  std::string bytes = core::codec::to_pretty_text(credentials);
  std::filesystem::path temp = temporary_path(file);
  // Owner-only from creation; the fchmod covers a temporary file an earlier run left with other bits.
  KIV_TRY_ASSIGN(platform::UniqueFd fd, platform::open_no_follow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // Done before the first byte is written, so the keys are not written while wider bits remain.
  if (::fchmod(fd.get(), 0600) != 0) return core::fail(platform::io_error(temp.native(), errno));
  KIV_TRY(platform::write_all(fd.get(), bytes));
  // Without this flush before the move, a crash could leave the final name on content that never
  // reached the disk.
  KIV_TRY(platform::fsync_fd(fd.get()));
  // release gives up ownership, so the destructor does not close the descriptor again; closing by
  // hand lets a late write error be returned.
  if (::close(fd.release()) != 0) return core::fail(platform::io_error(temp.native(), errno));
  KIV_TRY(backend::commit_staged(temp, file));
  // The rename is a change to the folder, which needs its own flush to survive a crash.
  return platform::fsync_directory(folder_of(file));
}

core::Result<std::optional<Credentials>> load(const std::filesystem::path& file) {
  KIV_TRY_ASSIGN(std::optional<std::string> bytes, backend::read_owned_file(file));
  if (!bytes) return std::optional<Credentials>{};
  return parse(file, *bytes);
}

core::Result<CredentialStatus> status(const std::filesystem::path& file) {
  CredentialStatus out{.path = file.string()};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return out;
  out.present = true;
  // The mask drops the file type: a regular file's 0100600 becomes "0600".
  out.mode = fmt::format("{:04o}", st.st_mode & 07777);
  KIV_TRY_ASSIGN(std::optional<std::string> bytes, backend::read_owned_file(file));
  if (!bytes) return out;
  auto read = core::codec::read_text<Credentials>(*bytes);
  // Content that does not parse is a finding, not an error: present and mode stay filled and the
  // other flags stay false.
  if (!read) return out;
  out.access_key = !read->access_key.empty();
  out.secret_key = !read->secret_key.empty();
  out.complete = read->usable();
  out.session_token = read->session_token && !read->session_token->empty();
  return out;
}

core::Result<bool> clear(const std::filesystem::path& file) {
  struct stat st {};
  // lstat and unlink both act on the entry itself, so a symbolic link is removed and its target
  // stays.
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (::unlink(file.c_str()) != 0) return core::fail(platform::io_error(file.native(), errno));
  return true;
}

core::Result<Credentials> resolve(const std::filesystem::path& file) {
  KIV_TRY_ASSIGN(std::optional<Credentials> stored, load(file));
  // A file lacking either key is passed over whole, its token included.
  if (stored && stored->usable()) return std::move(*stored);
  Credentials from_environment{.access_key = environment_text("KIV_WORKSPACE_ACCESS_KEY").value_or(""),
                               .secret_key = environment_text("KIV_WORKSPACE_SECRET_KEY").value_or(""),
                               .session_token = environment_text("KIV_WORKSPACE_SESSION_TOKEN")};
  // The token plays no part in this test; a pair without one is enough.
  if (from_environment.usable()) return from_environment;
  return core::fail(core::Error::invalid_input(
      "no workspace credentials: run `kiv workspace credential set --stdin`, or set KIV_WORKSPACE_ACCESS_KEY "
      "and KIV_WORKSPACE_SECRET_KEY"));
}

}  // namespace kiv::workspace::credentials
