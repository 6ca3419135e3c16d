/*
 * Reads, writes, lists and cleans up the files of tracked trees, and refuses symbolic links on the
 * paths it resolves. A write goes in stages: prepare the folders, write a hidden file beside the
 * target, rename it into place, then flush. The hidden name carries the machine, process and
 * thread, which lets a later sweep recognise a file left by a process that has ended. Reads and
 * writes return their failures, while the sweeps pass over what they cannot open or delete and
 * return the number of files removed.
 */
#include "workspace/backend/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <set>

#include "core/hash.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/system_error.hpp"
#include "workspace/path_rules/path_rules.hpp"

namespace kiv::workspace::backend {
namespace {

using platform::FileKind;

core::Error through_link(std::string_view path, const std::filesystem::path& location) {
  return core::Error::rule_violation(
      fmt::format("workspace path {} resolves through symbolic link {}; tracked trees never follow links, so "
                  "neither publish nor pull will touch it",
                  path, location.string()));
}

core::Error non_directory_parent(std::string_view path, const std::filesystem::path& location) {
  return core::Error::invalid_input(
      fmt::format("workspace path {} has non-directory parent {}", path, location.string()));
}

core::Error refuses_link(const std::filesystem::path& file) {
  return core::Error::rule_violation(
      fmt::format("workspace refuses to read symbolic link {}", file.string()));
}

core::Error oversize(const std::filesystem::path& file, uint64_t size, uint64_t limit = kMaxObjectBytes) {
  return core::Error::invalid_input(
      fmt::format("workspace object at {} is {} bytes; maximum is {}", file.string(), size, limit));
}

// The process-unique number of the calling thread, counted from 1.
uint64_t thread_number() {
  // A thread draws its number on its first call and keeps it until it ends; numbers are not handed
  // out again, so threads of one process cannot get the same staged name.
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t mine = next.fetch_add(1);
  return mine;
}

// Each leading part of a checked path, shortest first, with whether it is the last.
template <class Visit>
core::Status for_each_prefix(const std::filesystem::path& root, std::string_view path, Visit visit) {
  // For root /r and path a/b/c.txt the visits are /r/a, /r/a/b and, marked as last, /r/a/b/c.txt.
  // The root itself is not visited. An error from `visit` ends the walk.
  std::filesystem::path location = root;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    location /= std::string(path.substr(start, last ? std::string_view::npos : slash - start));
    KIV_TRY(visit(location, last));
    if (last) return {};
    start = slash + 1;
  }
}

// The default value stands for a path that does not exist; kind and size mean something only when
// `exists` is set.
struct Status_ {
  bool exists = false;
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
};

core::Result<Status_> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself and not its target, which is what allows the callers to refuse
  // links.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. Other failures, such as a folder that may not be searched, are
    // returned as errors.
    if (errno == ENOENT) return Status_{};
    return core::fail(platform::io_error(path.native(), errno));
  }
  FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                  : S_ISDIR(st.st_mode) ? FileKind::Directory
                  : S_ISLNK(st.st_mode) ? FileKind::Symlink
                                        : FileKind::Other;
  return Status_{true, kind, static_cast<uint64_t>(st.st_size)};
}

}  // namespace

core::Result<std::filesystem::path> resolve_tracked_path(const std::filesystem::path& root,
                                                         std::string_view path) {
  KIV_TRY(path_rules::check_workspace_path(path));
  // Below a missing part nothing can exist, so the remaining parts are not looked up. The joined
  // path is returned all the same: success does not mean that the file is there.
  bool missing = false;
  KIV_TRY(for_each_prefix(root, path, [&](const std::filesystem::path& location, bool last) -> core::Status {
    if (missing) return {};
    KIV_TRY_ASSIGN(Status_ st, lstat_path(location));
    if (!st.exists) {
      missing = true;
      return {};
    }
    if (st.kind == FileKind::Symlink) return core::fail(through_link(path, location));
    // If `a` is a regular file, the path a/b is refused here. The last part may be of any kind
    // except a link.
    if (!last && st.kind != FileKind::Directory) return core::fail(non_directory_parent(path, location));
    return {};
  }));
  return root / std::string(path);
}

// `shown` serves the messages only; the bytes come from the descriptor, whatever the path names by
// now.
core::Result<std::string> read_descriptor(int fd, const std::filesystem::path& shown, uint64_t limit) {
  auto read = platform::read_regular_descriptor(fd, limit);
  if (read) return std::move(*read);
  switch (read.error().reason) {
    case platform::FileReadRefusal::Reason::NotRegular:
      return core::fail(
          core::Error::invalid_input(fmt::format("workspace path {} is not a regular file", shown.string())));
    case platform::FileReadRefusal::Reason::TooLarge:
      return core::fail(oversize(shown, read.error().size, limit));
    // These two carry an errno value, which is reported after the switch.
    case platform::FileReadRefusal::Reason::Unopened:
    case platform::FileReadRefusal::Reason::Unread:
      break;
  }
  return core::fail(platform::io_error(shown.native(), read.error().error));
}

core::Result<std::string> read_tracked_file(const std::filesystem::path& file) {
  // The checks by path come first because they give a precise message for each kind. They are
  // repeated on the open descriptor, since the path may name something else by then.
  KIV_TRY_ASSIGN(Status_ st, lstat_path(file));
  if (!st.exists) return core::fail(platform::io_error(file.native(), ENOENT));
  if (st.kind == FileKind::Symlink) return core::fail(refuses_link(file));
  if (st.kind != FileKind::Regular)
    return core::fail(
        core::Error::invalid_input(fmt::format("workspace path {} is not a regular file", file.string())));
  if (st.size > kMaxObjectBytes) return core::fail(oversize(file, st.size));
  // O_NOFOLLOW closes the window between the check above and the open.
  auto fd = platform::open_no_follow(file, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // ELOOP is how an open with O_NOFOLLOW reports that the last part is a link, so a link put in
    // after the check gets the same message as one found before it.
    if (errno == ELOOP) return core::fail(refuses_link(file));
    return core::fail(std::move(fd).error());
  }
  // With O_NONBLOCK, opening a FIFO for reading returns at once and does not wait for a writer, so
  // this check gets to refuse it.
  KIV_TRY_ASSIGN(FileKind kind, platform::descriptor_kind(fd->get()));
  if (kind != FileKind::Regular)
    return core::fail(
        core::Error::invalid_input(fmt::format("workspace path {} is not a regular file", file.string())));
  // The size limit is applied again here because the file may have grown since the lstat.
  return read_descriptor(fd->get(), file, kMaxObjectBytes);
}

core::Result<std::optional<std::string>> read_tracked_file_if_present(const std::filesystem::path& file) {
  KIV_TRY_ASSIGN(Status_ st, lstat_path(file));
  // A folder counts as no file, so it gives an empty result like a missing path. A link is still
  // an error.
  if (!st.exists || st.kind == FileKind::Directory) return std::optional<std::string>{};
  if (st.kind == FileKind::Symlink) return core::fail(refuses_link(file));
  // A file that disappears between the check and this read comes back as an ENOENT error, not as
  // an empty result.
  KIV_TRY_ASSIGN(std::string bytes, read_tracked_file(file));
  return std::optional<std::string>(std::move(bytes));
}

core::Result<std::filesystem::path> prepare_destination_path(const std::filesystem::path& root,
                                                             std::string_view path) {
  KIV_TRY(path_rules::check_workspace_path(path));
  // Walks from the root down, so each folder is known to be a real one before anything is created
  // inside it. Folders made before a later part fails are left in place.
  KIV_TRY(for_each_prefix(root, path, [&](const std::filesystem::path& location, bool last) -> core::Status {
    KIV_TRY_ASSIGN(Status_ st, lstat_path(location));
    if (st.exists) {
      if (st.kind == FileKind::Symlink) return core::fail(through_link(path, location));
      if (!last && st.kind != FileKind::Directory) return core::fail(non_directory_parent(path, location));
      if (last && st.kind == FileKind::Directory)
        return core::fail(
            core::Error::invalid_input(fmt::format("workspace path {} names a directory, not a file", path)));
      return {};
    }
    // The file itself is not created here; its absence is the normal case for a new file.
    if (last) return {};
    // EEXIST is accepted because another process may have made the folder since the lstat. The
    // mode is reduced by the process's umask.
    if (::mkdir(location.c_str(), 0777) != 0 && errno != EEXIST)
      return core::fail(platform::io_error(location.native(), errno));
    // Looks again at what now stands there: after EEXIST it could be something other than a
    // folder, and the walk must not go on through it.
    KIV_TRY_ASSIGN(Status_ made, lstat_path(location));
    if (!made.exists) return core::fail(platform::io_error(location.native(), ENOENT));
    if (made.kind != FileKind::Directory) return core::fail(through_link(path, location));
    return {};
  }));
  return root / std::string(path);
}

namespace {

// The ending and the digit count are part of the staged name format: temporary_path() writes it
// and parse_staged_name() reads it, so files staged under other values would no longer be
// recognised.
constexpr std::string_view kStagedEnding = ".kiv-tmp";
constexpr size_t kMachineDigits = 8;

// This machine as staged names carry it: the host name's digest, fixed in
// length and free of dots whatever the name holds.
const std::string& machine_tag() {
  // Worked out once per process. The buffer starts zeroed and its last byte is withheld from
  // gethostname, so a truncated name still ends in a null byte.
  static const std::string tag = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return core::hash::sha256_hex(name).substr(0, kMachineDigits);
  }();
  return tag;
}

// The decimal number ending `text` after its last dot; `text` keeps what stands before that dot.
std::optional<uint64_t> take_last_number(std::string_view& text) {
  // "a.txt.42.3" gives 3 and leaves "a.txt.42". When the ending is no number, `text` stays as it
  // was.
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(dot + 1);
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum in the loop
  // cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  text = text.substr(0, dot);
  return value;
}

// Whether a process of that number runs here; a pid this process cannot judge counts as running.
bool process_runs(int64_t pid) {
  // To kill(), zero and negative numbers mean process groups, so they must not get that far.
  // Answering true for them leaves the file in place.
  if (pid <= 0 || pid > INT32_MAX) return true;
  if (pid == ::getpid()) return true;
  // Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack of
  // permission means that it does, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

// The name stays in the target's own folder, which keeps the later rename within one directory.
// Thread 3 of process 4242 stages notes.md as .notes.md.<8 hex digits>.4242.3.kiv-tmp. The same
// thread gets the same name for the same target each time.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_filename(fmt::format(".{}.{}.{}.{}{}", target.filename().string(), machine_tag(), ::getpid(),
                                    thread_number(), kStagedEnding));
  return temp;
}

// Takes the name apart from the right, because the original file name may hold dots itself: first
// the thread, then the process, then the machine, and what remains is the file name.
std::optional<StagedName> parse_staged_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kStagedEnding)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kStagedEnding.size());
  auto thread = take_last_number(rest);
  if (!thread) return std::nullopt;
  auto pid = take_last_number(rest);
  // Nineteen digits can exceed the signed 64-bit maximum of 9223372036854775807, which would turn
  // negative in the cast below.
  if (!pid || *pid > INT64_MAX) return std::nullopt;
  // A dot at position 0 would leave an empty file name.
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view machine = rest.substr(dot + 1);
  if (machine.size() != kMachineDigits || !std::all_of(machine.begin(), machine.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return StagedName{std::string(rest.substr(0, dot)), std::string(machine), static_cast<int64_t>(*pid),
                    *thread};
}

// Works on an open folder and deletes relative to it, so renaming the folder meanwhile cannot
// direct the deletion elsewhere.
size_t remove_stale_staged(int folder) {
  auto entries = list_folder_entries(folder, ".");
  if (!entries) return 0;
  size_t removed = 0;
  for (const FolderEntry& entry : *entries) {
    if (entry.kind != FileKind::Regular) continue;
    auto staged = parse_staged_name(entry.name);
    // A process number means something only on the machine that gave it out, so names from other
    // machines are left alone. If the number has since been reused, the file stays until a sweep
    // after that process has ended.
    if (!staged || staged->machine != machine_tag() || process_runs(staged->pid)) continue;
    if (::unlinkat(folder, entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

size_t remove_stale_staged_in(const std::filesystem::path& folder) {
  auto fd = platform::open_no_follow(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return 0;
  return remove_stale_staged(fd->get());
}

namespace {

// Folders visited by one sweep at most: far above any tracked tree the exchange accepts.
constexpr size_t kSweptFolderLimit = 20000;

// The stale staged files of the open folder and of every folder below it.
size_t sweep_folder(int folder, size_t& visited) {
  // `visited` is shared by the whole sweep and not counted per branch, so the limit bounds the
  // total. Folders beyond it are skipped without an error.
  if (++visited > kSweptFolderLimit) return 0;
  size_t removed = remove_stale_staged(folder);
  auto entries = list_folder_entries(folder, ".");
  if (!entries) return removed;
  for (const FolderEntry& entry : *entries) {
    // Links are listed as links and so are not entered.
    if (entry.kind != FileKind::Directory || entry.name == ".git" || entry.name == ".kiv") continue;
    // O_NOFOLLOW covers a folder that was replaced by a link after it was listed.
    const int inner = ::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    // Closes the folder at the end of each round. During the descent one such descriptor stays
    // open for each level.
    const platform::UniqueFd held(inner);
    removed += sweep_folder(held.get(), visited);
  }
  return removed;
}

}  // namespace

size_t remove_stale_staged_in_track(const std::filesystem::path& root,
                                    const std::vector<std::string>& track) {
  size_t removed = 0;
  size_t visited = 0;
  // Tracked files in one folder share a single sweep: with a/x and a/y, folder a is cleaned once.
  std::set<std::filesystem::path> swept;
  for (const std::string& entry : track) {
    auto resolved = resolve_tracked_path(root, entry);
    // An entry that fails the path rules or runs through a link is passed over, so it cannot stop
    // the cleaning of the others.
    if (!resolved) continue;
    auto kind = platform::file_kind_no_follow(*resolved);
    if (!kind) continue;
    // A tracked file, or one not there yet (a killed pull stages it beside its place): its folder.
    if (*kind == FileKind::Directory) {
      auto folder = platform::open_no_follow(*resolved, O_RDONLY | O_DIRECTORY);
      // A tracked folder is swept with everything below it, whereas a tracked file has only its
      // own folder cleaned.
      if (folder && swept.insert(*resolved).second) removed += sweep_folder(folder->get(), visited);
      continue;
    }
    const std::filesystem::path parent = resolved->parent_path();
    if (swept.insert(parent).second) removed += remove_stale_staged_in(parent);
  }
  return removed;
}

core::Result<std::filesystem::path> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                               bool flush) {
  std::filesystem::path temp = temporary_path(target);
  // O_TRUNC allows a leftover of the same name to be written over. The mode is reduced by the
  // umask.
  KIV_TRY_ASSIGN(platform::UniqueFd fd, platform::open_no_follow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  KIV_TRY(platform::write_all(fd.get(), bytes));
  // Without the flush the bytes may not have reached the disk when the file is renamed, and making
  // them durable is then up to the caller.
  if (flush) KIV_TRY(platform::fsync_fd(fd.get()));
  // close() can report a write error that came late, so its result is checked. release() gives up
  // the descriptor first, which keeps the destructor from closing it a second time.
  if (::close(fd.release()) != 0) return core::fail(platform::io_error(temp.native(), errno));
  return temp;
}

// rename() replaces an existing target in one step, so a reader sees either the old file or the
// new one. Both paths must lie on the same file system.
core::Status commit_staged(const std::filesystem::path& staged, const std::filesystem::path& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return core::fail(platform::io_error(target.native(), errno));
  return {};
}

core::Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  KIV_TRY_ASSIGN(std::filesystem::path temp, stage_file(file, bytes));
  KIV_TRY(commit_staged(temp, file));
  // A bare file name has no parent path; its folder is the current one.
  std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // The rename is an entry in the folder, and it may be lost in a crash until the folder itself
  // has been flushed.
  return platform::fsync_directory(dir);
}

core::Result<std::vector<FolderEntry>> list_folder_entries(int dir_fd, const std::filesystem::path& shown) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  int copy = ::dup(dir_fd);
  if (copy < 0) return core::fail(platform::io_error(shown.native(), errno));
  // closedir also closes the copy, on each way out of the function, while `dir_fd` stays open for
  // the caller.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    ::close(copy);
    return core::fail(platform::io_error(shown.native(), errno));
  }
  // The copy shares the open folder's position with the caller's descriptor: a listing
  // before this one left it at the end, so every listing starts from the first entry.
  ::rewinddir(dir.get());
  std::vector<FolderEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return core::fail(platform::io_error(shown.native(), errno));
      return entries;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = FileKind::Other;
    switch (entry->d_type) {
      case DT_REG:
        kind = FileKind::Regular;
        break;
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_LNK:
        kind = FileKind::Symlink;
        break;
      // Some file systems do not fill in the type, so the entry is looked up without following a
      // link. An entry that vanishes before this lookup fails the whole listing.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return core::fail(platform::io_error((shown / name).native(), errno));
        kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISLNK(st.st_mode) ? FileKind::Symlink
                                     : FileKind::Other;
        break;
      }
      // Sockets, FIFOs and devices keep the kind Other.
      default:
        break;
    }
    entries.push_back({std::move(name), kind});
  }
}

namespace {

// syncfs of the folder's file system unless one in `flushed` was already flushed.
core::Status flush_once(int fd, std::set<dev_t>& flushed, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(platform::io_error(shown.native(), errno));
  // Folders on the same device share one syncfs: three folders on one disk cause a single flush.
  // Recording the device before the flush does no harm, because a failure ends the whole call.
  if (!flushed.insert(st.st_dev).second) return {};
  if (::syncfs(fd) != 0) return core::fail(platform::io_error(shown.native(), errno));
  return {};
}

}  // namespace

// Opens each folder just long enough to flush the file system it lies on. An empty list succeeds
// without doing anything.
core::Status flush_file_systems(const std::vector<std::filesystem::path>& folders) {
  std::set<dev_t> flushed;
  for (const std::filesystem::path& folder : folders) {
    KIV_TRY_ASSIGN(platform::UniqueFd fd, platform::open_file(folder, O_RDONLY | O_DIRECTORY));
    KIV_TRY(flush_once(fd.get(), flushed, folder));
  }
  return {};
}

// The same for folders the caller already holds open; the descriptors stay open, and `shown`
// stands for all of them in messages.
core::Status flush_file_systems_of(const std::vector<int>& folders, const std::filesystem::path& shown) {
  std::set<dev_t> flushed;
  for (int fd : folders) KIV_TRY(flush_once(fd, flushed, shown));
  return {};
}

core::Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& file) {
  auto read = platform::read_regular_file(file, kMaxObjectBytes);
  if (read) return std::optional<std::string>(std::move(*read));
  const platform::FileReadRefusal& refusal = read.error();
  // Only a file that does not exist gives an empty result. One that exists but cannot be opened or
  // read is an error, so it is not mistaken for a missing one.
  if (refusal.reason == platform::FileReadRefusal::Reason::Unopened && refusal.error == ENOENT)
    return std::optional<std::string>{};
  // A file the exchange owns that is no regular file is a fault of this machine's files, as a failed read is.
  if (refusal.reason == platform::FileReadRefusal::Reason::NotRegular)
    return core::fail(core::Error::io(fmt::format("{}: not a regular file", file.string())));
  if (refusal.reason == platform::FileReadRefusal::Reason::TooLarge)
    return core::fail(oversize(file, refusal.size));
  return core::fail(platform::io_error(file.native(), refusal.error));
}

}  // namespace kiv::workspace::backend
