/*
 * Reads, hashes, copies and publishes single files for the rest of the snapshot code. A read opens
 * the parent folder exactly, then the file by name inside it, and either returns the bytes under a
 * cap or streams them through a digest into a Blob that callers compare with a recorded one. A
 * write stages the whole file under a temporary name and then publishes it without replacing an
 * existing one, so a half-written file never stands under its final name. Target folders must
 * exist before a write, which ensure_parent_directories sees to for relative payload names. The
 * functions share no state and report failures as results.
 */
#include "runtime/runtime_snapshot/snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "platform/child_read.hpp"
#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/program_version.hpp"
#include "source/access/exact_read.hpp"
#include "store/opening/runtime_guard.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

// One message for a link, a non-regular file and a file over its cap, so the capped and the
// streaming readers refuse them in the same words.
constexpr std::string_view kNotBounded = "snapshot needs a bounded regular file";

}  // namespace

core::Error io_at(const fs::path& path, int err) {
  return platform::io_error(source::access::path_label(path), err);
}

core::Error conflict(std::string_view message) {
  return core::Error::source_conflict(std::string(message));
}

namespace {

// A regular file opened exactly and blocking, with the size it had when opened.
struct RegularFile {
  // Owns the descriptor, so the struct has to stay alive for as long as the file is being read.
  platform::UniqueFd fd;
  // True only for the moment of opening; a file that grows afterwards is caught by the reader, not
  // by this number.
  uint64_t size = 0;
};

// The regular file at `path`: a link or anything but a regular file is
// refused as not bounded, a missing one with the exact open's error.
core::Result<RegularFile> open_regular_file(const fs::path& path) {
  // The file is looked up inside this open folder and not by its full path again, so renaming a
  // folder above it in between cannot lead the open elsewhere.
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(path.parent_path()));
  auto opened = platform::open_child_file(directory.get(), path.filename().string());
  if (!opened) {
    // ELOOP is how an open that follows no links reports a symbolic link.
    if (opened.error() == ELOOP) return core::fail(core::Error::invalid_input(std::string(kNotBounded)));
    return core::fail(source::access::exact_open_error(path, opened.error()));
  }
  platform::UniqueFd file = std::move(*opened);
  struct stat st {};
  // Asked of the open descriptor and not of the path, so type and size belong to the very file
  // that will be read.
  if (::fstat(file.get(), &st) != 0) return core::fail(io_at(path, errno));
  if (!S_ISREG(st.st_mode)) return core::fail(core::Error::invalid_input(std::string(kNotBounded)));
  // Opened non-blocking against a FIFO; a regular file reads the same either way.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return RegularFile{.fd = std::move(file), .size = static_cast<uint64_t>(st.st_size)};
}

}  // namespace

// The cap is inclusive and tested twice: with a cap of 10, a file of 11 bytes is refused before a
// byte is read, and one that had 10 when opened but yields more is refused by the reader.
core::Result<std::string> read_bounded_file(const fs::path& path, uint64_t cap) {
  KIV_TRY_ASSIGN(const RegularFile opened, open_regular_file(path));
  if (opened.size > cap) return core::fail(core::Error::invalid_input(std::string(kNotBounded)));
  // The one bounded reader: what arrives past the cap shows a file that grew.
  auto bytes = platform::read_regular_descriptor(opened.fd.get(), cap);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().reason) {
    case platform::FileReadRefusal::Reason::TooLarge:
      return core::fail(core::Error::invalid_input("snapshot file grew past its read cap"));
    case platform::FileReadRefusal::Reason::NotRegular:
      return core::fail(core::Error::invalid_input(std::string(kNotBounded)));
    case platform::FileReadRefusal::Reason::Unopened:
    case platform::FileReadRefusal::Reason::Unread:
      break;
  }
  return core::fail(io_at(path, bytes.error().error));
}

// Returns the same bytes it compared, so a caller works on verified contents without a second
// read. The name is checked before it is joined, because joining an absolute path would discard
// `base`.
core::Result<std::string> read_verified_payload(const fs::path& base, const Blob& expected) {
  KIV_TRY(check_relative_name(expected.path));
  KIV_TRY_ASSIGN(std::string bytes, read_bounded_file(base / expected.path, kPayloadCap));
  // The path is taken from `expected` itself, so only the contents can make the two blobs differ.
  if (blob_of_bytes(expected.path, bytes) != expected)
    return core::fail(core::Error::source_conflict("backup payload differs: " + expected.path));
  return bytes;
}

// Holds one buffer in memory whatever the file's size, and sets no cap. The digest and the count
// cover exactly the bytes handed to `piece`, so the Blob of a copy describes what was passed on
// for writing. `name` is only the label put in the Blob. The file is opened and closed in this
// process, which matters for a live database: see stream_store_file.
core::Result<Blob> stream_regular_file(const fs::path& path, std::string name,
                                       const std::function<core::Status(std::string_view)>& piece) {
  KIV_TRY_ASSIGN(const RegularFile opened, open_regular_file(path));
  const platform::UniqueFd& file = opened.fd;
  constexpr size_t kPiece = 65536;
  std::string buffer(kPiece, '\0');
  core::hash::Sha256Stream digest;
  uint64_t total = 0;
  for (;;) {
    // A read may return less than the buffer holds, and only 0 means the end. With full reads, a
    // file of 150000 bytes comes as 65536, 65536 and 18928, then 0.
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(io_at(path, errno));
    if (n == 0) break;
    const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
    digest.update(bytes);
    if (piece) KIV_TRY(piece(bytes));
    total += static_cast<uint64_t>(n);
  }
  return Blob{.path = std::move(name), .sha256 = digest.finish_fingerprint(), .bytes = total};
}

// Gives the same Blob as stream_regular_file, but opens only the folder here and leaves the file
// to read_file_in_child. Closing any descriptor of a file releases the POSIX locks the process
// holds on it, and SQLite relies on such locks for an open store.
core::Result<Blob> stream_store_file(const fs::path& path, std::string name,
                                     const std::function<core::Status(std::string_view)>& piece) {
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(path.parent_path()));
  core::hash::Sha256Stream digest;
  uint64_t total = 0;
  // Failure comes back in two forms: an error result, passed on as it is, and a refusal of the
  // file, translated below.
  KIV_TRY_ASSIGN(const std::optional<platform::FileReadRefusal> refused,
                 platform::read_file_in_child(directory.get(), path.filename().string(),
                                              [&](std::string_view bytes) -> core::Status {
                                                digest.update(bytes);
                                                if (piece) KIV_TRY(piece(bytes));
                                                total += bytes.size();
                                                return {};
                                              }));
  if (refused) {
    // As open_regular_file and stream_regular_file refuse the file.
    using Reason = platform::FileReadRefusal::Reason;
    if ((refused->reason == Reason::Unopened && refused->error == ELOOP) ||
        refused->reason == Reason::NotRegular)
      return core::fail(core::Error::invalid_input(std::string(kNotBounded)));
    if (refused->reason == Reason::Unopened)
      return core::fail(source::access::exact_open_error(path, refused->error));
    return core::fail(io_at(path, refused->error));
  }
  return Blob{.path = std::move(name), .sha256 = digest.finish_fingerprint(), .bytes = total};
}

// The counterpart of read_verified_payload for payloads of any size, such as the database: it
// keeps no bytes and applies no cap, so a caller that needs the contents reads them again.
core::Status verify_streamed_payload(const fs::path& base, const Blob& expected) {
  KIV_TRY(check_relative_name(expected.path));
  KIV_TRY_ASSIGN(Blob found, stream_regular_file(base / expected.path, expected.path));
  if (found != expected)
    return core::fail(core::Error::source_conflict("backup payload differs: " + expected.path));
  return {};
}

namespace {

// The folder a new file is published in, and the one it is staged in when that is another.
struct NewFileFolders {
  platform::UniqueFd target;
  platform::UniqueFd staging;
  // Lends a descriptor that stays valid only while this struct lives. Without a separate staging
  // folder, the file is staged beside its target.
  int stage() const { return staging.valid() ? staging.get() : target.get(); }
};

core::Result<NewFileFolders> open_new_file_folders(const fs::path& path,
                                                   const std::optional<fs::path>& staging) {
  // A bare name such as "a" has no parent, and "a/" has an empty file name; neither says both
  // where to write and what to call it.
  if (!path.has_parent_path() || path.filename().empty())
    return core::fail(core::Error::invalid_input("file needs parent"));
  NewFileFolders folders;
  KIV_TRY_ASSIGN(folders.target, source::access::open_exact_directory(path.parent_path()));
  if (staging) {
    KIV_TRY_ASSIGN(folders.staging, source::access::open_exact_directory(*staging));
  }
  return folders;
}

// write_new_file of what `stream` streams of the file `from`.
using Streamer = core::Result<Blob> (*)(const fs::path&, std::string,
                                        const std::function<core::Status(std::string_view)>&);

// Copies and hashes in a single pass over the source, so the returned Blob needs no second read.
// The source is opened only once staging has begun, inside the writer callback.
core::Result<Blob> copy_streamed(Streamer stream, const fs::path& from, const fs::path& path,
                                 std::string name, mode_t mode, const std::optional<fs::path>& staging,
                                 Flush flush) {
  KIV_TRY_ASSIGN(const NewFileFolders folders, open_new_file_folders(path, staging));
  const platform::UniqueFd& target = folders.target;
  const int stage = folders.stage();
  const fs::path stage_path = staging ? *staging : path.parent_path();
  const std::string file_name = path.filename().string();
  const std::string temp = file_name + "-" + core::ulid::generate_now() + ".tmp";
  std::optional<Blob> copied;
  // Keeps the error of the stream itself, such as an unreadable source. Without it a failed copy
  // would be reported through errno against the temporary file.
  std::optional<core::Error> failure;
  auto staged = platform::stage_file_written_at(stage, temp,
                                                [&](int fd) -> core::Status {
                                                  auto blob = stream(from, name, [&](std::string_view bytes) {
                                                    return platform::write_all(fd, bytes);
                                                  });
                                                  if (!blob) {
                                                    failure = blob.error();
                                                    return core::fail(blob.error());
                                                  }
                                                  copied = std::move(*blob);
                                                  return {};
                                                },
                                                {.mode = mode, .flush = flush});
  if (!staged) {
    if (failure) return core::fail(*failure);
    return core::fail(io_at(stage_path / temp, errno));
  }
  // NoReplace makes an existing target a failure, so the copy never overwrites a file, even one
  // that appeared while the bytes were being staged.
  if (auto published = staged->publish(target.get(), file_name, platform::Publish::NoReplace); !published)
    return core::fail(io_at(path, errno));
  return std::move(*copied);
}

}  // namespace

core::Result<Blob> copy_new_file(const fs::path& from, const fs::path& path, std::string name, mode_t mode,
                                 const std::optional<fs::path>& staging, Flush flush) {
  return copy_streamed(stream_regular_file, from, path, std::move(name), mode, staging, flush);
}

// For a source that may be a store in use: it is read through stream_store_file, staged beside the
// target and flushed at once.
core::Result<Blob> copy_store_file(const fs::path& from, const fs::path& path, std::string name) {
  return copy_streamed(stream_store_file, from, path, std::move(name), 0644, std::nullopt, Flush::Now);
}

// Gives the file a second name and copies nothing, so a later write in place through either name
// shows under both. False means that no link can be made here and leaves the choice of another way
// to the caller; an existing target is an error.
core::Result<bool> link_new_file(const fs::path& from, const fs::path& path) {
  KIV_TRY_ASSIGN(const NewFileFolders folders, open_new_file_folders(path, std::nullopt));
  KIV_TRY_ASSIGN(platform::UniqueFd source, source::access::open_exact_directory(from.parent_path()));
  const std::string file_name = path.filename().string();
  if (::linkat(source.get(), from.filename().c_str(), folders.target.get(), file_name.c_str(), 0) != 0) {
    // In order: another file system, hard links refused or not supported there, and too many names
    // on the file already.
    if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) return false;
    return core::fail(io_at(path, errno));
  }
  // The name lasts only with its folder flushed, the bytes it names only with the file flushed.
  KIV_TRY_ASSIGN(const RegularFile kept, open_regular_file(path));
  // The file is flushed before its folder, so the new name is not made durable ahead of the bytes.
  // Opening by the new name is enough, since both names share one file.
  if (::fsync(kept.fd.get()) != 0) return core::fail(io_at(path, errno));
  if (::fsync(folders.target.get()) != 0) return core::fail(io_at(path.parent_path(), errno));
  return true;
}

core::Result<bool> entry_exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. Any other failure, such as a denied folder, is returned as an error,
  // so a marker that cannot be looked up is not taken for a missing one.
  if (errno == ENOENT) return false;
  return core::fail(io_at(path, errno));
}

// Creates at most one level, so the parent has to exist. An entry already there must open as an
// exact directory; a plain file of that name is an error.
core::Status ensure_directory(const fs::path& path) {
  KIV_TRY_ASSIGN(bool exists, entry_exists(path));
  if (exists) {
    KIV_TRY(source::access::open_exact_directory(path));
    return {};
  }
  // The parent of "/" is "/" itself, which leaves nowhere to create it.
  if (!path.has_parent_path() || path.parent_path() == path)
    return core::fail(core::Error::invalid_input("directory needs parent"));
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(path.parent_path()));
  if (::mkdirat(parent.get(), path.filename().c_str(), 0755) != 0) return core::fail(io_at(path, errno));
  // The new entry lives in the parent folder, so that is the one flushed to make it outlast a
  // crash.
  if (::fsync(parent.get()) != 0) return core::fail(io_at(path.parent_path(), errno));
  return {};
}

// Follows the same path as copy_streamed, for bytes already in memory: staged, then published
// without replacing.
core::Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode,
                            const std::optional<fs::path>& staging, Flush flush) {
  KIV_TRY_ASSIGN(const NewFileFolders folders, open_new_file_folders(path, staging));
  const platform::UniqueFd& target = folders.target;
  const int stage = folders.stage();
  const fs::path stage_path = staging ? *staging : path.parent_path();
  const std::string name = path.filename().string();
  // The ULID keeps a leftover of a killed run from clashing with this one. The shape matters
  // elsewhere: unsealed_backup_layout recognises a staged manifest by its name, a dash and the
  // ".tmp" ending.
  const std::string temp = name + "-" + core::ulid::generate_now() + ".tmp";
  // Written whole, flushed and published, or the temporary name goes again.
  auto staged = platform::stage_file_at(stage, temp, bytes, {.mode = mode, .flush = flush});
  if (!staged) return core::fail(io_at(stage_path / temp, errno));
  if (auto published = staged->publish(target.get(), name, platform::Publish::NoReplace); !published)
    return core::fail(io_at(path, errno));
  return {};
}

// Works from the top down, one level at a time: "runtime/a/b.json" ensures runtime, then
// runtime/a, and leaves the file alone. A name without folders creates nothing, and `base` itself
// must already exist.
core::Status ensure_parent_directories(const fs::path& base, std::string_view relative) {
  KIV_TRY(check_relative_name(relative));
  fs::path folder = base;
  for (const fs::path& component : fs::path(std::string(relative)).parent_path()) {
    folder /= component;
    KIV_TRY(ensure_directory(folder));
  }
  return {};
}

// The Blob is computed from the bytes in memory, not read back, and carries the relative name,
// which is the form the manifest check compares.
core::Result<Blob> write_snapshot_file(const fs::path& base, std::string_view relative,
                                       std::string_view bytes, mode_t mode, Flush flush) {
  KIV_TRY(ensure_parent_directories(base, relative));
  const fs::path target = base / fs::path(std::string(relative));
  KIV_TRY(write_new_file(target, bytes, mode, std::nullopt, flush));
  return blob_of_bytes(std::string(relative), bytes);
}

// Hashes the file of the running executable under the payload name, so its digest can be held
// against the one in a manifest; where it was run from is kept apart in original_path.
core::Result<Program> executing_program() {
  KIV_TRY_ASSIGN(fs::path executable, platform::running_executable_path());
  KIV_TRY_ASSIGN(Blob binary, stream_regular_file(executable, std::string(kProgramPayload)));
  return Program{.original_path = executable.string(),
                 .version = std::string(kProgramVersion),
                 .binary = std::move(binary)};
}

// Derived by the store opening code from the store's own path, so both sides look for the marker
// in the same place.
fs::path restore_marker(const fs::path& state_directory) {
  return store::opening::restore_marker_path(state_directory / "state.db");
}

// Looks only at whether the marker exists, never at what it holds. A failed lookup is passed on as
// an error, so the caller does not go ahead in doubt.
core::Status refuse_pending_restore(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(bool pending, entry_exists(restore_marker(state_directory)));
  if (pending)
    return core::fail(
        core::Error::source_conflict("runtime restore is pending; inspect restore-status and recover"));
  return {};
}

}  // namespace kiv::runtime::runtime_snapshot
