#include "store/opening/kept_reads.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/opening/internal/kept_read_pool.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::store::opening {
namespace {

// A file by its device and inode; all zero where there is none.
struct KeptFileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const KeptFileId&) const = default;
};

KeptFileId kept_file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return KeptFileId{st.st_dev, st.st_ino};
}

// What a kept connection must still find to be reused.
struct KeptIdentity {
  std::string database;  // the path the read was opened with
  KeptFileId log;        // "-wal"
  KeptFileId index;      // "-shm"
  int64_t schema_cookie = 0;
};

// The names SQLite gives the connection's log and shared index.
std::pair<std::string, std::string> kept_companion_names(sqlite::Connection& connection) {
  const char* main = sqlite3_db_filename(connection.raw(), "main");
  if (main == nullptr || main[0] == '\0') return {};
  const char* wal = sqlite3_filename_wal(main);
  return {wal == nullptr ? std::string() : std::string(wal), std::string(main) + "-shm"};
}

bool kept_file_moved(sqlite::Connection& connection) {
  int moved = 1;
  if (sqlite3_file_control(connection.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
    return true;
  return moved != 0;
}

// The identity of `connection`'s read as it stands; none for a connection that is not kept.
std::optional<KeptIdentity> kept_identity_of(sqlite::Connection& connection,
                                             const std::filesystem::path& database) {
  const char* main = sqlite3_db_filename(connection.raw(), "main");
  if (main == nullptr || main[0] == '\0') return std::nullopt;
  // A file read as immutable, or its index read-only, never shows later writes as they come.
  if (sqlite3_uri_boolean(main, "immutable", 0) != 0 || sqlite3_uri_boolean(main, "readonly_shm", 0) != 0)
    return std::nullopt;
  if (kept_file_moved(connection)) return std::nullopt;
  auto cookie = connection.query_value<int64_t>("PRAGMA schema_version");
  if (!cookie) return std::nullopt;
  auto [wal, shm] = kept_companion_names(connection);
  if (wal.empty()) return std::nullopt;
  return KeptIdentity{database.native(), kept_file_id(wal), kept_file_id(shm), *cookie};
}

struct IdleRead {
  sqlite::Connection connection;
  KeptIdentity identity;
};

class ReadPool;

// The keeper of one read's connection.
class PoolKeeper final : public ReadKeeper {
 public:
  PoolKeeper(std::shared_ptr<ReadPool> pool, KeptIdentity identity)
      : pool_(std::move(pool)), identity_(std::move(identity)) {}
  void take_back(sqlite::Connection connection) noexcept override;

 private:
  std::shared_ptr<ReadPool> pool_;
  KeptIdentity identity_;
};

class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  void set_capacity(std::size_t capacity) {
    std::vector<IdleRead> closing;
    {
      std::lock_guard lock(mutex_);
      capacity_ = capacity;
      while (idle_.size() > capacity_) {
        closing.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
    }
  }

  bool keeping() {
    std::lock_guard lock(mutex_);
    return capacity_ > 0;
  }

  std::optional<StoreHandle> reuse(const std::filesystem::path& database) {
    while (std::optional<IdleRead> idle = take(database.native())) {
      if (passes_checks(*idle)) {
        ++reused_;
        StoreHandle handle(std::move(idle->connection));
        handle.keeper = std::make_shared<PoolKeeper>(shared_from_this(), std::move(idle->identity));
        return handle;
      }
      ++dropped_;
      // Closed here, outside the pool's lock.
    }
    return std::nullopt;
  }

  void keep(sqlite::Connection connection, KeptIdentity identity) noexcept {
    if (!clean_for_keeping(connection)) return;
    std::optional<IdleRead> evicted;
    try {
      std::lock_guard lock(mutex_);
      if (capacity_ == 0) return;
      if (idle_.size() >= capacity_) {
        evicted.emplace(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
      idle_.push_back(IdleRead{std::move(connection), std::move(identity)});
      ++kept_;
    } catch (...) {
      return;
    }
  }

  KeptReadCounts counts() const { return KeptReadCounts{kept_.load(), reused_.load(), dropped_.load()}; }

 private:
  std::optional<IdleRead> take(const std::string& database) {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->identity.database != database) continue;
      IdleRead found = std::move(*it);
      idle_.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }

  // A new read on the connection, which must still reach the file, log and
  // index it was opened on, at the schema verified then.
  static bool passes_checks(IdleRead& idle) {
    sqlite::Connection& connection = idle.connection;
    if (!connection.hold_read()) return false;
    if (kept_file_moved(connection)) return false;
    auto [wal, shm] = kept_companion_names(connection);
    if (kept_file_id(wal) != idle.identity.log || kept_file_id(shm) != idle.identity.index) return false;
    auto cookie = connection.query_value<int64_t>("PRAGMA schema_version");
    auto application = connection.query_value<int64_t>("PRAGMA application_id");
    auto version = connection.query_value<int64_t>("PRAGMA user_version");
    return cookie && application && version && *cookie == idle.identity.schema_cookie &&
           *application == schema::kApplicationId && *version == schema::kSchemaVersion;
  }

  // Whether the read left the connection as it was opened; its read ended.
  static bool clean_for_keeping(sqlite::Connection& connection) noexcept {
    if (!connection.read_held() || connection.statements_lent()) return false;
    auto query_only = connection.query_value<int64_t>("PRAGMA query_only");
    auto temporary = connection.query_value<int64_t>("SELECT count(*) FROM temp.sqlite_schema");
    if (!query_only || *query_only != 1 || !temporary || *temporary != 0) return false;
    return connection.end_read() && connection.autocommit();
  }

  std::mutex mutex_;
  std::size_t capacity_ = 0;
  std::vector<IdleRead> idle_;  // oldest first
  std::atomic<uint64_t> kept_{0}, reused_{0}, dropped_{0};
};

void PoolKeeper::take_back(sqlite::Connection connection) noexcept {
  pool_->keep(std::move(connection), std::move(identity_));
}

// Never destroyed: a read may close on another thread while the process exits.
ReadPool& read_pool() {
  static std::shared_ptr<ReadPool>* const kept = new std::shared_ptr<ReadPool>(std::make_shared<ReadPool>());
  return **kept;
}

}  // namespace

void keep_read_connections(std::size_t capacity) {
  read_pool().set_capacity(capacity);
}

KeptReadCounts kept_read_counts() {
  return read_pool().counts();
}

namespace internal {

std::optional<StoreHandle> reuse_kept_read(const std::filesystem::path& database) {
  return read_pool().reuse(database);
}

void offer_to_keep(StoreHandle& handle, const std::filesystem::path& database) {
  ReadPool& kept = read_pool();
  if (!kept.keeping()) return;
  std::optional<KeptIdentity> identity = kept_identity_of(handle.connection, database);
  if (!identity) return;
  handle.keeper = std::make_shared<PoolKeeper>(kept.shared_from_this(), std::move(*identity));
}

}  // namespace internal

}  // namespace kiv::store::opening
