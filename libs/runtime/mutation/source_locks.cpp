/*
 * Grants a named lock in two layers: a per-thread count of grants by lock path, and beneath it an
 * exclusive lock on the opened file. A path already counted on this thread gets a guard without a
 * descriptor; otherwise the file is opened, checked and locked within the thread's wait. Either
 * way the intent beside the lock is judged only once a guard exists, so a refusal gives the grant
 * back through the guard's destructor. The counts and the wait are thread-local, so a guard has to
 * be released on the thread that took it.
 */
#include "runtime/mutation/source_locks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "core/ulid.hpp"
#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::runtime::mutation {
namespace {

constexpr size_t kMaxLockName = 100;
constexpr uint64_t kMaxIntent = 512;

thread_local LockWait current_wait;

// The locks this thread holds, by lock file path, with how many grants each has.
thread_local std::map<std::string, int> held_here;

// Explicit ASCII ranges keep the test independent of the locale and refuse every byte of a UTF-8
// sequence. Without '/', a name cannot lead into another directory.
bool valid_lock_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLockName) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The entry's file type without following a link; nullopt when nothing is there.
core::Result<std::optional<mode_t>> entry_type(int directory, const std::string& name,
                                               const std::filesystem::path& display) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is an answer here, not an error, because the lock file is created on first use.
    if (errno == ENOENT) return std::optional<mode_t>{};
    return core::fail(platform::io_error(display.native(), errno));
  }
  return std::optional<mode_t>{st.st_mode & S_IFMT};
}

core::Error not_regular_lock(const std::filesystem::path& lock_path) {
  return core::Error::rule_violation(
      fmt::format("{}: source lock must be a regular file", source::access::path_label(lock_path)));
}

core::Error pending_batch() {
  return core::Error::mutation_conflict(
      "source has a pending batch; inspect its receipt and explicitly recover it before another write");
}

// Refuses a pending intent unless it is the caller's own.
core::Status check_intent(const std::filesystem::path& intent_path,
                          std::optional<std::string_view> expected_intent, TornIntent torn) {
  struct stat st {};
  // lstat lets even a dangling link count as a pending intent. With no entry at all every caller
  // passes, also one that presented an identity.
  if (::lstat(intent_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(platform::io_error(intent_path.native(), errno));
  }
  // A caller without an identity is refused on the intent's mere presence, before its bytes are
  // read.
  if (!expected_intent) return core::fail(pending_batch());
  KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(intent_path));
  auto bytes = source::access::read_capped(std::move(file), kMaxIntent);
  // An intent too large or not a regular file is never this batch's own.
  if (!bytes && bytes.error().kind == core::ErrorKind::InvalidInput) return core::fail(pending_batch());
  if (!bytes) return core::fail(std::move(bytes.error()));
  if (!intent_is_own(*bytes, *expected_intent, torn)) return core::fail(pending_batch());
  return {};
}

}  // namespace

bool intent_is_own(std::string_view found, std::string_view owner, TornIntent torn) {
  // With Claim, "batch" or an empty intent belongs to owner "batch-a"; "batch-a-" does not, since
  // it is longer than the owner's bytes.
  return found == owner || (torn == TornIntent::Claim && owner.starts_with(found));
}

LockWait lock_wait() {
  return current_wait;
}

// Keeps the wait it replaces, so nested scopes unwind to the outer one's value and not to the
// default.
ScopedLockWaitForTesting::ScopedLockWaitForTesting(LockWait wait) : previous_(current_wait) {
  current_wait = wait;
}
ScopedLockWaitForTesting::~ScopedLockWaitForTesting() {
  current_wait = previous_;
}

// Counts a grant whether or not `file` is valid; a repeated grant passes an empty descriptor.
SourceLockGuard::SourceLockGuard(platform::UniqueFd file, std::string name, std::string path)
    : file_(std::move(file)), name_(std::move(name)), path_(std::move(path)) {
  ++held_here[path_];
}

// The grant moves along with its count. The exchange is needed because a moved-from string has no
// guaranteed content, and only an empty path stops the source's destructor from counting down a
// second time.
SourceLockGuard::SourceLockGuard(SourceLockGuard&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), path_(std::exchange(other.path_, {})) {}

SourceLockGuard& SourceLockGuard::operator=(SourceLockGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the grant held so far before taking the other; without the self check, a self-move
    // would drop the very lock it should keep.
    release();
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SourceLockGuard::release() noexcept {
  if (path_.empty()) return;
  auto held = held_here.find(path_);
  // The entry goes at zero, so that contains() means held: two grants count 2, then 1, and the
  // second release erases it.
  if (held != held_here.end() && --held->second == 0) held_here.erase(held);
  path_.clear();
  // Only the first grant has a descriptor, so it must outlive the grants nested in it.
  if (!file_.valid()) return;
  // An flock belongs to the open file description, which a forked child shares; closing this
  // descriptor alone would leave the lock held while the child's copy is open.
  platform::unlock_file(file_.get());
  file_.reset();
}

core::Result<SourceLockGuard> check_source_lock(const std::filesystem::path& project_root,
                                                std::string_view lock_name,
                                                std::optional<std::string_view> expected_intent,
                                                TornIntent torn) {
  // Comes first so that a bad name leaves no directory or file behind.
  if (!valid_lock_name(lock_name))
    return core::fail(core::Error::invalid_input("invalid mutation lock name"));
  KIV_TRY_ASSIGN(platform::UniqueFd mutations, mutation::open_runtime_dir(project_root));
  const std::string name(lock_name);
  // This path is also the key in held_here, compared as text. A nested call must spell
  // project_root the same way, or the thread would wait for its own lock.
  const std::filesystem::path lock_path = project_root / ".kiv" / "mutations" / name;
  // Swaps the last extension on a copy: "a.lock" is paired with "a.intent".
  const std::filesystem::path intent_path = std::filesystem::path(lock_path).replace_extension("intent");
  if (held_here.contains(lock_path.native())) {
    // Held by the write this one is part of: granted again, the intent judged as for any writer.
    SourceLockGuard again(platform::UniqueFd(), name, lock_path.native());
    KIV_TRY(check_intent(intent_path, expected_intent, torn));
    return again;
  }

  // Looked up before opening so that a link or directory gets the regular-file message, not
  // whatever openat reports for it.
  KIV_TRY_ASSIGN(std::optional<mode_t> type, entry_type(mutations.get(), name, lock_path));
  if (type && *type != S_IFREG) return core::fail(not_regular_lock(lock_path));
  // O_NOFOLLOW covers a link put there since the look above. O_CLOEXEC keeps an executed program
  // from inheriting the descriptor, and with it the lock.
  const int fd = ::openat(mutations.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return core::fail(core::Error::source_unavailable(
        fmt::format("{}: {}", source::access::path_label(lock_path), platform::system_error_text(errno))));
  platform::UniqueFd file(fd);
  struct stat st {};
  // Checks the file actually opened, as the entry may have changed since it was looked up by name.
  if (::fstat(file.get(), &st) != 0) return core::fail(platform::io_error(lock_path.native(), errno));
  if (!S_ISREG(st.st_mode)) return core::fail(not_regular_lock(lock_path));

  const LockWait wait = current_wait;
  if (!platform::lock_file_within(file.get(), platform::LockKind::Exclusive, wait.retry_interval,
                                  wait.give_up_after)) {
    const bool held = errno == EWOULDBLOCK;
    return core::fail(core::Error::mutation_conflict(
        fmt::format("{}: another writer holds the source lock: {}", source::access::path_label(lock_path),
                    held ? "lock acquisition failed because the operation would block"
                         : "lock acquisition failed due to I/O error")));
  }
  // From here the guard owns the lock, so every failure below releases it.
  SourceLockGuard guard(std::move(file), name, lock_path.native());
  // Judged only under the lock: an earlier look could miss an intent the previous holder left
  // while this call was waiting.
  KIV_TRY(check_intent(intent_path, expected_intent, torn));
  return guard;
}

bool lock_held_elsewhere(const std::filesystem::path& project_root, std::string_view lock_name) {
  if (!valid_lock_name(lock_name)) return false;
  const std::filesystem::path lock_path = project_root / ".kiv" / "mutations" / std::string(lock_name);
  // Without this the probe below, made through a descriptor of its own, would conflict with this
  // thread's exclusive lock and report it as someone else's.
  if (held_here.contains(lock_path.native())) return false;
  auto file = source::access::open_exact_file(lock_path);
  if (!file) return false;
  // A shared lock conflicts with the exclusive one a writer holds; granted, it is dropped at once.
  if (!platform::try_lock_file(file->get(), platform::LockKind::Shared)) return errno == EWOULDBLOCK;
  platform::unlock_file(file->get());
  return false;
}

core::Result<SourceLockGuard> check_source_lock_named(const std::filesystem::path& project_root,
                                                      std::string_view source_id) {
  return check_source_lock(project_root, fmt::format("{}.lock", core::ulid::canonical(source_id)),
                           std::nullopt);
}

// The common order matters: a batch holding "a" and wanting "b" would otherwise block one holding
// "b" and wanting "a" until a wait runs out. A name listed twice yields two guards, the second a
// repeated grant.
core::Result<std::vector<SourceLockGuard>> acquire_source_locks(const std::filesystem::path& project_root,
                                                                const std::vector<std::string>& lock_names,
                                                                std::string_view owner_identity,
                                                                TornIntent torn) {
  std::vector<SourceLockGuard> held;
  held.reserve(lock_names.size());
  for (const std::string& name : lock_names) {
    // A failure returns early and `held` releases what was taken.
    KIV_TRY_ASSIGN(SourceLockGuard guard, check_source_lock(project_root, name, owner_identity, torn));
    held.push_back(std::move(guard));
  }
  return held;
}

}  // namespace kiv::runtime::mutation
