// An `--input` document that is one of the store's own files, by its name,
// through "..", through a link or through another hard link, read while the
// process holds a connection of the store (as `kiv evidence add` holds its
// write): it answers as any file of those bytes does, and the process still
// holds SQLite's locks on the store and its index.
#include "kiv/common/input_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kiv/branch/branch_handlers.hpp"
#include "kiv/record/record_handlers.hpp"
#include "kiv/testing/project_folder.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/sqlite_locks.hpp"

namespace kiv::cli::inline common {
namespace {

namespace fs = std::filesystem;
using store::testing::kSqliteLocksHeld;
using store::testing::sqlite_locks_of;

TEST(InputDocument, OneOfTheStoresFilesIsReadWithoutReleasingItsLocks) {
  testing::ProjectFolder folder;
  folder.make_project("work_items:\n  - {id: W-1, title: One, status: ready}\n");
  fs::create_directories(folder.root() / "inputs");
  const fs::path database = folder.database();
  struct Case {
    const char* form;
    std::string input;
    enum class Link : uint8_t { None, Symbolic, Hard } link;
    std::string target;
  };
  const Case cases[] = {
      {"the store by its name", ".kiv/state.db", Case::Link::None, ""},
      {"the store through ..", "inputs/../.kiv/state.db", Case::Link::None, ""},
      {"the store through a link", "inputs/link.db", Case::Link::Symbolic, ".kiv/state.db"},
      {"the store through a hard link", "inputs/hard.db", Case::Link::Hard, ".kiv/state.db"},
      {"the index by its name", ".kiv/state.db-shm", Case::Link::None, ""},
      {"the index through a hard link", "inputs/hard.shm", Case::Link::Hard, ".kiv/state.db-shm"},
  };
  const InputDocumentRules rules{
      .limit = 16777216, .not_regular = "input must be a regular file", .too_large = [](uint64_t) {
        return core::Error::invalid_input("too large");
      }};
  const BranchResolver no_branch = [](const std::string&) -> core::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // Opened afresh for each case, once no other connection is open: a lock lost stays lost while any
    // connection is open. A store with a second name cannot be opened, so the link follows.
    auto held = store::opening::open_for_write(database);
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_TRUE(held->connection.query_value<int64_t>("SELECT count(*) FROM events"));
    ASSERT_EQ(sqlite_locks_of(database), kSqliteLocksHeld);
    const fs::path path = folder.root() / c.input;
    if (c.link == Case::Link::Symbolic) fs::create_symlink(folder.root() / c.target, path);
    if (c.link == Case::Link::Hard) fs::create_hard_link(folder.root() / c.target, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bool link = c.link == Case::Link::Symbolic;

    // A final link is refused before anything is opened; any other name gives the file's bytes.
    auto bytes = read_input_document(path, database, rules);
    EXPECT_EQ(sqlite_locks_of(database), kSqliteLocksHeld);
    if (link) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().display(), "invalid input: input must be a regular file");
    } else {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(bytes->size(), static_cast<size_t>(st.st_size));
    }
    auto draft = read_evidence_draft(path, database, std::nullopt, no_branch);
    EXPECT_EQ(sqlite_locks_of(database), kSqliteLocksHeld);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error().display(), link ? "invalid input: evidence input must be a regular JSON file"
                                            : "invalid input: invalid evidence input JSON");
    auto close = read_close_input(path, database);
    EXPECT_EQ(sqlite_locks_of(database), kSqliteLocksHeld);
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().display(), link ? "invalid input: branch close input must be a JSON file"
                                            : "invalid input: invalid branch close input JSON");
    held->close();
    if (c.link != Case::Link::None) fs::remove(path);
  }
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::common
// clang-format on
