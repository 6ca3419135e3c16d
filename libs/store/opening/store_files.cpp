/*
 * Takes the named file's device and inode once, then compares them with the store file's and its
 * companions' until one matches.
 */
#include "store/opening/store_files.hpp"

#include <sys/stat.h>

#include <string_view>

#include "store/opening/runtime_guard.hpp"

namespace kiv::store::opening {

bool is_store_file(const std::filesystem::path& database, const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return false;
  const auto same = [&named](const std::filesystem::path& file) {
    struct stat st {};
    // A candidate that cannot be stat'ed, such as an absent "-wal", counts as no match.
    return ::stat(file.c_str(), &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
  };
  if (same(database)) return true;
  // With `database` a link b.db to a.db, the log to compare is a.db-wal, not b.db-wal.
  const std::filesystem::path owner = lease_owner_path(database);
  for (std::string_view suffix : {"-wal", "-shm", "-journal"})
    if (same(database_sidecar_path(owner, suffix))) return true;
  return false;
}

}  // namespace kiv::store::opening
