#include "store/opening/internal/settled_image.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "store/opening/internal/database_setup.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::opening::internal {
namespace {

// The write-ahead-log index begins with two copies of its 48-byte header
// (a writer updates the second copy first, so two equal copies are one
// whole header), followed by the checkpoint information, whose first word
// counts the log frames already copied into the database file. Words are
// in the machine's own byte order.
constexpr int kSettledIndexRegionBytes = 32768;
constexpr size_t kSettledHeaderWords = 12;
constexpr uint32_t kSettledIndexVersion = 3007000;
constexpr size_t kSettledIndexVersionWord = 0;
constexpr size_t kSettledIsInitByte = 12;
constexpr size_t kSettledMaxFrameWord = 4;
constexpr size_t kSettledBackfillWord = 24;

// The database header: the file-format bytes (2 for a write-ahead-log
// database, 1 for a rollback journal) and the page count it records.
constexpr size_t kSettledWriteVersionByte = 18;
constexpr size_t kSettledReadVersionByte = 19;
constexpr size_t kSettledPageCountByte = 28;
constexpr std::string_view kSettledMagic("SQLite format 3\0", 16);

constexpr uint64_t kSettledHugePageBytes = uint64_t{2} << 20;
constexpr uint64_t kSettledReadChunkBytes = uint64_t{1} << 30;

// A buffer from SQLite's own allocator, which the in-memory database may
// then grow and frees on close; freed here unless handed over.
class SettledBuffer {
 public:
  explicit SettledBuffer(uint64_t bytes) : data_(static_cast<unsigned char*>(sqlite3_malloc64(bytes))) {}
  SettledBuffer(const SettledBuffer&) = delete;
  SettledBuffer& operator=(const SettledBuffer&) = delete;
  ~SettledBuffer() { sqlite3_free(data_); }
  unsigned char* data() const { return data_; }
  unsigned char* release() { return std::exchange(data_, nullptr); }

 private:
  unsigned char* data_;
};

// Asks for huge pages for a large buffer before its first touch: faulting
// tens of megabytes in a small page at a time costs several times more
// than reading them. Only a hint; a refusal changes nothing.
void advise_settled_huge_pages(void* data, uint64_t bytes) {
  if (bytes < kSettledHugePageBytes) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

sqlite3_file* settled_main_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
  if (file == nullptr || file->pMethods == nullptr) return nullptr;
  return file;
}

// Reads `bytes` from the start of the database file through SQLite's own
// descriptor (a descriptor of our own would, once closed, drop every POSIX
// lock this process holds on the file).
bool read_settled_file(sqlite3_file* file, unsigned char* into, uint64_t bytes) {
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t chunk = std::min(bytes - done, kSettledReadChunkBytes);
    if (file->pMethods->xRead(file, into + done, static_cast<int>(chunk), static_cast<sqlite3_int64>(done)) !=
        SQLITE_OK) {
      return false;
    }
    done += chunk;
  }
  return true;
}

uint32_t settled_big_endian(const unsigned char* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// Whether a statement of the connection is part-way through its rows (it
// would be disturbed by ending a transaction under it).
bool settled_statement_running(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

}  // namespace

bool log_wholly_checkpointed(sqlite::Connection& live) {
  sqlite3_file* file = settled_main_file(live.raw());
  if (file == nullptr) return false;
  const sqlite3_io_methods* methods = file->pMethods;
  if (methods->iVersion < 2 || methods->xShmMap == nullptr) return false;
  // The connection's read transaction has mapped this region already; a
  // read-only or otherwise unusual index answers other than SQLITE_OK.
  void volatile* region = nullptr;
  if (methods->xShmMap(file, 0, kSettledIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) {
    return false;
  }
  const auto* words = static_cast<const volatile uint32_t*>(region);
  uint32_t first[kSettledHeaderWords];
  uint32_t second[kSettledHeaderWords];
  for (size_t i = 0; i < kSettledHeaderWords; ++i) first[i] = __atomic_load_n(words + i, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kSettledHeaderWords; ++i) {
    second[i] = __atomic_load_n(words + kSettledHeaderWords + i, __ATOMIC_RELAXED);
  }
  if (std::memcmp(first, second, sizeof first) != 0) return false;
  if (first[kSettledIndexVersionWord] != kSettledIndexVersion) return false;
  if (reinterpret_cast<const unsigned char*>(first)[kSettledIsInitByte] == 0) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint32_t backfilled = __atomic_load_n(words + kSettledBackfillWord, __ATOMIC_RELAXED);
  return first[kSettledMaxFrameWord] == backfilled;
}

// Why the single read is the transaction's state: a reader of a
// write-ahead-log store either takes the file alone (when the log was
// wholly checkpointed as it began), and then no checkpoint may write the
// file until it ends, or it reads log frames up to a mark it holds, and no
// checkpoint may copy frames past that mark; the count of checkpointed
// frames never passes the mark and the log never ends before it. So a
// count equal to the log's end, seen inside the transaction, means the
// file holds exactly the transaction's pages and keeps them until it ends.
std::optional<sqlite::Connection> copy_settled_image(sqlite::Connection& live) {
  sqlite3* db = live.raw();
  if (sqlite3_get_autocommit(db) == 0 || settled_statement_running(db)) return std::nullopt;
  // Rolled back on every way out before the copy is whole.
  auto transaction = sqlite::Transaction::begin(live, sqlite::TransactionMode::Deferred);
  if (!transaction) return std::nullopt;
  // The first read begins the transaction and opens the log.
  auto page_count = live.query_value<int64_t>("PRAGMA main.page_count");
  auto page_size = live.query_value<int64_t>("PRAGMA main.page_size");
  auto journal = live.query_value<std::string>("PRAGMA main.journal_mode");
  auto locking = live.query_value<std::string>("PRAGMA main.locking_mode");
  if (!page_count || !page_size || !journal || !locking) return std::nullopt;
  // With exclusive locking the log index lives in private memory, not in the shared file.
  if (*journal != "wal" || *locking != "normal" || *page_count <= 0 || *page_size <= 0) return std::nullopt;
  if (!log_wholly_checkpointed(live)) return std::nullopt;

  const uint64_t bytes = static_cast<uint64_t>(*page_count) * static_cast<uint64_t>(*page_size);
  SettledBuffer buffer(bytes);
  if (buffer.data() == nullptr) return std::nullopt;
  advise_settled_huge_pages(buffer.data(), bytes);
  sqlite3_file* file = settled_main_file(db);
  if (file == nullptr || !read_settled_file(file, buffer.data(), bytes)) return std::nullopt;
  if (!transaction->commit()) return std::nullopt;

  // Page 1 must be a database header that counts the pages the transaction saw.
  unsigned char* data = buffer.data();
  if (std::memcmp(data, kSettledMagic.data(), kSettledMagic.size()) != 0 ||
      settled_big_endian(data + kSettledPageCountByte) != static_cast<uint64_t>(*page_count)) {
    return std::nullopt;
  }
  // The copy lives in memory without a log: it says so, or SQLite would look for one.
  data[kSettledWriteVersionByte] = 1;
  data[kSettledReadVersionByte] = 1;

  auto memory = open_memory_connection();
  if (!memory) return std::nullopt;
  // On failure SQLite frees the buffer itself.
  if (sqlite3_deserialize(memory->raw(), "main", buffer.release(), static_cast<sqlite3_int64>(bytes),
                          static_cast<sqlite3_int64>(bytes),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
    return std::nullopt;
  }
  return std::move(*memory);
}

}  // namespace kiv::store::opening::internal
