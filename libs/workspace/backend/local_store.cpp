#include "workspace/backend/local_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/exact_open.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/path_rules/path_rules.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::workspace::backend {
namespace {

using platform::UniqueFd;

core::Error crosses_link(std::string_view key, const std::filesystem::path& location) {
  return core::Error::rule_violation(
      fmt::format("workspace store key {} crosses symbolic link {}; the store never follows links",
                  path_rules::quoted(key), location.string()));
}

// Whether the entry is a link: an open that refuses links may say ELOOP or ENOTDIR for one.
bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    parts.emplace_back(
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

core::Result<std::optional<UniqueFd>> open_root(const std::filesystem::path& root, bool create) {
  auto fd = platform::open_file(root, O_RDONLY | O_DIRECTORY);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (errno != ENOENT) return core::fail(std::move(fd).error());
  if (!create) return std::optional<UniqueFd>{};
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return core::fail(platform::io_error(root.native(), ec.value()));
  KIV_TRY_ASSIGN(UniqueFd made, platform::open_file(root, O_RDONLY | O_DIRECTORY));
  return std::optional<UniqueFd>(std::move(made));
}

// The folder that holds a key's object, reached one component at a time
// without following a link; created on the way when `create` is set. None
// when a folder on the way does not exist.
struct KeyLocation {
  UniqueFd parent;
  std::string name;
};

core::Result<std::optional<KeyLocation>> locate(const std::filesystem::path& root, std::string_view key,
                                                bool create) {
  KIV_TRY(path_rules::check_workspace_path(key));
  std::vector<std::string> parts = split_key(key);
  KIV_TRY_ASSIGN(std::optional<UniqueFd> dir, open_root(root, create));
  if (!dir) return std::optional<KeyLocation>{};
  std::filesystem::path location = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    location /= parts[i];
    if (create && ::mkdirat(dir->get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return core::fail(platform::io_error(location.native(), errno));
    auto child = platform::open_child_directory(dir->get(), parts[i]);
    if (!child) {
      if (child.error() == ENOENT) return std::optional<KeyLocation>{};
      if (child.error() == ELOOP || is_link_at(dir->get(), parts[i]))
        return core::fail(crosses_link(key, location));
      return core::fail(platform::io_error(location.native(), child.error()));
    }
    *dir = std::move(*child);
  }
  return std::optional<KeyLocation>(KeyLocation{std::move(*dir), parts.back()});
}

// The object's bytes, none when there is no file.
core::Result<std::optional<std::string>> read_object(const KeyLocation& at, std::string_view key,
                                                     const std::filesystem::path& shown) {
  auto fd = platform::open_child_file(at.parent.get(), at.name);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<std::string>{};
    if (fd.error() == ELOOP || is_link_at(at.parent.get(), at.name))
      return core::fail(crosses_link(key, shown));
    return core::fail(platform::io_error(shown.native(), fd.error()));
  }
  KIV_TRY_ASSIGN(std::string bytes, read_descriptor(fd->get(), shown, kMaxObjectBytes));
  return std::optional<std::string>(std::move(bytes));
}

// Writes a temporary file beside the object, outside any lock, and flushes it
// when asked; first what a killed write of this machine left staged in that
// folder goes, so no later publish or drop leaves it there for good.
core::Result<std::string> stage_object(const KeyLocation& at, std::string_view body,
                                       const std::filesystem::path& shown, bool flush) {
  remove_stale_staged(at.parent.get());
  std::string temp = temporary_path(at.name).string();
  int fd;
  do {
    fd = ::openat(at.parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(platform::io_error(shown.native(), errno));
  UniqueFd file(fd);
  KIV_TRY(platform::write_all(file.get(), body));
  if (flush) KIV_TRY(platform::fsync_fd(file.get()));
  if (::close(file.release()) != 0) return core::fail(platform::io_error(shown.native(), errno));
  return temp;
}

// Holds the store's cross-process write lock while alive.
class StoreWriteLock {
 public:
  static core::Result<StoreWriteLock> take(int root_fd, const std::filesystem::path& root) {
    int fd;
    do {
      fd = ::openat(root_fd, std::string(kStoreLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return core::fail(platform::io_error((root / kStoreLockName).native(), errno));
    UniqueFd held(fd);
    // Waits for the other writer: a put holds it only to read, compare and move.
    while (::flock(held.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return core::fail(platform::io_error((root / kStoreLockName).native(), errno));
    }
    return StoreWriteLock(std::move(held));
  }

 private:
  explicit StoreWriteLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The store's cross-process write lock, its root created when missing.
core::Result<StoreWriteLock> lock_store(const std::filesystem::path& root) {
  auto root_fd = open_root(root, true);
  if (!root_fd) return core::fail(std::move(root_fd).error());
  return StoreWriteLock::take((*root_fd)->get(), root);
}

// A temporary file beside an object, removed when it goes out of scope
// unless it was moved into place. It holds no descriptor, so a batch of ten
// thousand costs none: its folder is found again, without following a link,
// whenever it is needed.
class StagedObject {
 public:
  StagedObject(const std::filesystem::path& root, std::string key, std::string temp)
      : root_(&root), key_(std::move(key)), temp_(std::move(temp)) {}
  StagedObject(StagedObject&& other) noexcept
      : root_(other.root_), key_(std::move(other.key_)), temp_(std::exchange(other.temp_, std::string())) {}
  StagedObject& operator=(StagedObject&&) = delete;
  ~StagedObject() {
    if (temp_.empty()) return;
    if (auto at = locate(*root_, key_, false); at && *at) remove_from((*at)->parent.get());
  }

  const std::string& temp() const { return temp_; }
  void remove_from(int folder) {
    if (!temp_.empty()) ::unlinkat(folder, temp_.c_str(), 0);
    temp_.clear();
  }
  void moved() { temp_.clear(); }

 private:
  const std::filesystem::path* root_;
  std::string key_;
  std::string temp_;
};

// Under the write locks: reads what stands at the key, decides by mode, and
// moves the staged body into place or removes it.
core::Result<PutOutcome> decide_and_move(const KeyLocation& at, StagedObject& staged, std::string_view key,
                                         std::string_view body, const PutMode& mode,
                                         const std::filesystem::path& shown) {
  // An unconditional write needs no look at what it replaces, only that it is no link.
  core::Result<std::optional<std::string>> current = std::optional<std::string>{};
  if (mode.kind != PutMode::Kind::Unconditional) {
    current = read_object(at, key, shown);
  } else if (is_link_at(at.parent.get(), at.name)) {
    current = core::fail(crosses_link(key, shown));
  }
  if (!current && current.error().kind == core::ErrorKind::RuleViolation) {
    staged.remove_from(at.parent.get());
    return core::fail(std::move(current).error());
  }
  std::optional<std::string> current_etag;
  if (current && *current) current_etag = sigv4::payload_hash(**current);
  bool write = true;
  switch (mode.kind) {
    case PutMode::Kind::Unconditional:
      break;
    case PutMode::Kind::CreateOnly:
      write = !current_etag;
      break;
    case PutMode::Kind::IfMatch:
      write = current_etag && *current_etag == mode.etag;
      break;
  }
  if (!write) {
    staged.remove_from(at.parent.get());
    return PutOutcome{false, current_etag};
  }
  if (::renameat(at.parent.get(), staged.temp().c_str(), at.parent.get(), at.name.c_str()) != 0)
    return core::fail(platform::io_error(shown.native(), errno));
  staged.moved();
  return PutOutcome{true, sigv4::payload_hash(body)};
}

// One folder of each file system the objects were staged on, to flush them with.
class StagedFileSystems {
 public:
  core::Status note(int folder, const std::filesystem::path& shown) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return core::fail(platform::io_error(shown.native(), errno));
    std::lock_guard<std::mutex> held(lock_);
    if (folders_.contains(st.st_dev)) return {};
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return core::fail(platform::io_error(shown.native(), errno));
    folders_.emplace(st.st_dev, UniqueFd(copy));
    return {};
  }
  core::Status flush(const std::filesystem::path& shown) const {
    std::vector<int> fds;
    for (const auto& [device, fd] : folders_) fds.push_back(fd.get());
    return flush_file_systems_of(fds, shown);
  }

 private:
  std::mutex lock_;
  std::map<dev_t, UniqueFd> folders_;
};

core::Status list_folder(int dir_fd, const std::string& relative, const std::filesystem::path& shown,
                         std::string_view prefix, std::vector<ListedObject>& out) {
  KIV_TRY_ASSIGN(std::vector<FolderEntry> entries, list_folder_entries(dir_fd, shown));
  for (const FolderEntry& entry : entries) {
    // A link could lead a listing out of the store or show a private file as an object.
    if (entry.name.starts_with('.') || entry.kind == platform::FileKind::Symlink) continue;
    std::string key = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.kind == platform::FileKind::Directory) {
      // Below a folder whose key cannot begin with the prefix nothing matches.
      std::string folder = key + "/";
      if (!folder.starts_with(prefix.substr(0, std::min(prefix.size(), folder.size())))) continue;
      auto child = platform::open_child_directory(dir_fd, entry.name);
      if (!child) {
        if (child.error() == ELOOP || child.error() == ENOENT) continue;
        return core::fail(platform::io_error((shown / entry.name).native(), child.error()));
      }
      KIV_TRY(list_folder(child->get(), key, shown / entry.name, prefix, out));
      continue;
    }
    if (!key.starts_with(prefix)) continue;
    auto file = platform::open_child_file(dir_fd, entry.name);
    if (!file) {
      if (file.error() == ELOOP || file.error() == ENOENT) continue;
      return core::fail(platform::io_error((shown / entry.name).native(), file.error()));
    }
    KIV_TRY_ASSIGN(std::string bytes, read_descriptor(file->get(), shown / entry.name, kMaxObjectBytes));
    out.push_back(ListedObject{std::move(key), sigv4::payload_hash(bytes), bytes.size()});
  }
  return {};
}

}  // namespace

std::string LocalDirectoryStore::describe() const {
  return fmt::format("local {}", root_.string());
}

core::Result<std::optional<StoredObject>> LocalDirectoryStore::get(std::string_view key) {
  requests_.fetch_add(1);
  KIV_TRY_ASSIGN(std::optional<KeyLocation> at, locate(root_, key, false));
  if (!at) return std::optional<StoredObject>{};
  KIV_TRY_ASSIGN(std::optional<std::string> bytes, read_object(*at, key, root_ / std::string(key)));
  if (!bytes) return std::optional<StoredObject>{};
  std::string etag = sigv4::payload_hash(*bytes);
  return std::optional<StoredObject>(StoredObject{std::move(*bytes), std::move(etag)});
}

core::Result<std::optional<ObjectHead>> LocalDirectoryStore::head(std::string_view key) {
  KIV_TRY_ASSIGN(std::optional<StoredObject> object, get(key));
  if (!object) return std::optional<ObjectHead>{};
  return std::optional<ObjectHead>(ObjectHead{std::move(object->etag), object->bytes.size()});
}

core::Result<PutOutcome> LocalDirectoryStore::put(std::string_view key, std::string_view body,
                                                  const PutMode& mode) {
  KIV_TRY(check_object_size(key, body.size()));
  requests_.fetch_add(1);
  const std::filesystem::path shown = root_ / std::string(key);
  KIV_TRY_ASSIGN(std::optional<KeyLocation> at, locate(root_, key, true));
  if (!at) return core::fail(platform::io_error(shown.native(), ENOENT));
  // Flushing is the slow part; it happens before the lock so that parallel
  // uploads flush together and only decide and move one at a time.
  KIV_TRY_ASSIGN(std::string temp, stage_object(*at, body, shown, true));
  StagedObject staged(root_, std::string(key), std::move(temp));
  PutOutcome outcome;
  {
    std::lock_guard<std::mutex> in_process(write_lock_);
    KIV_TRY_ASSIGN(StoreWriteLock across_processes, lock_store(root_));
    KIV_TRY_ASSIGN(outcome, decide_and_move(*at, staged, key, body, mode, shown));
  }
  if (outcome.written && ::fsync(at->parent.get()) != 0)
    return core::fail(platform::io_error(shown.native(), errno));
  return outcome;
}

std::vector<core::Result<PutOutcome>> LocalDirectoryStore::put_batch(
    std::span<const PutRequest> requests, uint64_t concurrency,
    const std::function<core::Status()>& before_each) {
  // Temporary names are per thread, so two writes of one key must not be staged together.
  std::set<std::string_view> keys;
  for (const PutRequest& request : requests)
    if (!keys.insert(request.key).second)
      return WorkspaceStore::put_batch(requests, concurrency, before_each);

  using Stage = core::Result<StagedObject>;
  StagedFileSystems file_systems;
  auto staging = parallel_map(requests, concurrency, [&](const PutRequest& request) -> core::Result<Stage> {
    return [&]() -> Stage {
      if (before_each) KIV_TRY(before_each());
      KIV_TRY(check_object_size(request.key, request.body.size()));
      requests_.fetch_add(1);
      const std::filesystem::path shown = root_ / request.key;
      KIV_TRY_ASSIGN(std::optional<KeyLocation> at, locate(root_, request.key, true));
      if (!at) return core::fail(platform::io_error(shown.native(), ENOENT));
      KIV_TRY_ASSIGN(std::string temp, stage_object(*at, request.body, shown, false));
      StagedObject staged(root_, request.key, std::move(temp));
      KIV_TRY(file_systems.note(at->parent.get(), shown));
      return staged;
    }();
  });
  std::vector<core::Result<PutOutcome>> outcomes;
  outcomes.reserve(requests.size());
  if (!staging) {
    outcomes.assign(requests.size(), core::fail(staging.error()));
    return outcomes;
  }
  std::vector<Stage>& staged = *staging;
  // Every staged item gets `error` in place of an outcome (and its temporary file goes).
  auto fail_staged = [&](const core::Error& error) {
    for (const Stage& item : staged) outcomes.push_back(core::fail(item ? error : item.error()));
    return std::move(outcomes);
  };
  if (core::Status flushed = file_systems.flush(root_); !flushed) return fail_staged(flushed.error());

  {
    // The keys differ, so their decisions may run side by side, all under the one hold of the locks.
    std::lock_guard<std::mutex> in_process(write_lock_);
    auto across_processes = lock_store(root_);
    if (!across_processes) return fail_staged(across_processes.error());
    std::vector<size_t> order(requests.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto decided =
        parallel_map(order, concurrency, [&](const size_t& i) -> core::Result<core::Result<PutOutcome>> {
          if (!staged[i]) return core::Result<PutOutcome>(core::fail(staged[i].error()));
          const PutRequest& request = requests[i];
          const std::filesystem::path shown = root_ / request.key;
          return [&]() -> core::Result<PutOutcome> {
            KIV_TRY_ASSIGN(std::optional<KeyLocation> at, locate(root_, request.key, false));
            if (!at) return core::fail(platform::io_error(shown.native(), ENOENT));
            return decide_and_move(*at, *staged[i], request.key, request.body, request.mode, shown);
          }();
        });
    if (!decided) return fail_staged(decided.error());
    outcomes = std::move(*decided);
  }
  const bool moved =
      std::any_of(outcomes.begin(), outcomes.end(),
                  [](const core::Result<PutOutcome>& outcome) { return outcome && outcome->written; });
  // The moves reach the disk together; until they have, no write counts as made.
  if (moved) {
    if (core::Status flushed = file_systems.flush(root_); !flushed)
      for (core::Result<PutOutcome>& outcome : outcomes)
        if (outcome && outcome->written) outcome = core::fail(flushed.error());
  }
  return outcomes;
}

core::Result<std::vector<ListedObject>> LocalDirectoryStore::list(std::string_view prefix) {
  requests_.fetch_add(1);
  KIV_TRY_ASSIGN(UniqueFd dir, platform::open_file(root_, O_RDONLY | O_DIRECTORY));
  std::vector<ListedObject> out;
  // Only the folder of the prefix's last "/" can hold matches; walk from there
  // when it is a plain relative folder.
  std::string relative;
  std::filesystem::path shown = root_;
  size_t slash = prefix.rfind('/');
  if (slash != std::string_view::npos && path_rules::is_workspace_path(prefix.substr(0, slash))) {
    for (const std::string& part : split_key(prefix.substr(0, slash))) {
      if (part.starts_with('.')) return out;
      auto child = platform::open_child_directory(dir.get(), part);
      if (!child) {
        if (child.error() == ENOENT || child.error() == ELOOP || child.error() == ENOTDIR) return out;
        return core::fail(platform::io_error((shown / part).native(), child.error()));
      }
      dir = std::move(*child);
      shown /= part;
      relative = relative.empty() ? part : relative + "/" + part;
    }
  }
  KIV_TRY(list_folder(dir.get(), relative, shown, prefix, out));
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
  return out;
}

core::Result<bool> LocalDirectoryStore::delete_object(std::string_view key) {
  requests_.fetch_add(1);
  const std::filesystem::path shown = root_ / std::string(key);
  KIV_TRY_ASSIGN(std::optional<KeyLocation> at, locate(root_, key, false));
  if (!at) return false;
  struct stat st {};
  if (::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return core::fail(platform::io_error(shown.native(), errno));
  }
  if (S_ISLNK(st.st_mode)) return core::fail(crosses_link(key, shown));
  if (::unlinkat(at->parent.get(), at->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return core::fail(platform::io_error(shown.native(), errno));
  }
  remove_stale_staged(at->parent.get());
  return true;
}

}  // namespace kiv::workspace::backend
