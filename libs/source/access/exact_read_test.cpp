/*
 * Runs the exact and the link-following reads on real files, folders, links and a FIFO made in a
 * scratch directory, comparing error kinds and texts as well as bytes. read_project_file must
 * refuse a path that read_input_file reads through a link, and require_exact_file must give the
 * verdict of open_exact_file without disturbing record locks held on the file. Two further tests
 * pin the fingerprint format and the field names a batch may write.
 */
#include "source/access/exact_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/hash.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/testing/record_locks.hpp"
#include "source/access/batch_fields.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::access {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// No file is read here: two published digests pin the sha256: prefix and the lower-case hex.
TEST(ExactRead, FingerprintsAreLowerCaseSha256OfTheExactBytes) {
  EXPECT_EQ(core::hash::sha256_fingerprint(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::hash::sha256_fingerprint("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ExactRead, CapIsCheckedBeforeReadingAndNamesTheCap) {
  // The cap is inclusive: 10 bytes pass a cap of 10, and 11 are refused with the cap, not the
  // file's size, in the message.
  ScratchDir dir;
  const auto exact = dir.write("exact.txt", std::string(10, 'x'));
  const auto over = dir.write("over.txt", std::string(11, 'x'));
  const auto empty = dir.write("empty.txt", "");
  EXPECT_EQ(read_project_file(exact, 10)->size(), 10u);
  EXPECT_EQ(read_project_file(empty, 1)->size(), 0u);
  auto refused = read_project_file(over, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "source exceeds 10 byte read cap");

  struct Case {
    uint64_t cap;
    std::string_view message;
  };
  // The file holds 10 bytes, so with the largest cap the refusal can only come from the cap
  // itself. Each turn opens a new descriptor because read_capped takes ownership and closes it on
  // failure too.
  for (const Case& c : {Case{0, "read cap must be positive"}, Case{UINT64_MAX, "read cap is too large"}}) {
    auto fd = platform::open_file(exact, O_RDONLY);
    ASSERT_TRUE(fd);
    auto r = read_capped(std::move(*fd), c.cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.message);
  }
  // A directory can be opened read-only, so the refusal has to come from the file type check in
  // read_capped and not from the open.
  auto directory = platform::open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(directory);
  EXPECT_EQ(read_capped(std::move(*directory), 10).error().text, "source reader needs a regular file");
}

TEST(ExactRead, LinksAnywhereInTheProjectPathFailTheExactOpenButNotTheInputRead) {
  ScratchDir dir;
  dir.write("real/plan.md", "plan");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  fs::create_symlink(dir.path() / "real" / "plan.md", dir.path() / "real" / "plan-link.md");

  // One path has the link as a folder, the other as the last component; both lead to the same
  // readable file, so only the exact open has a reason to refuse.
  for (const fs::path& p : {dir.path() / "alias" / "plan.md", dir.path() / "real" / "plan-link.md"}) {
    auto refused = read_project_file(p, 100);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceUnavailable);
    EXPECT_TRUE(refused.error().text.starts_with(p.native() + ": exact source path could not be opened: "))
        << refused.error().text;
    EXPECT_EQ(*read_input_file(p, 100, dir.path() / "state.db"), "plan");
  }
  EXPECT_EQ(*read_project_file(fs::path(dir.path().native() + "/real/./plan.md"), 100), "plan");

  // This spelling leads back to a file that exists, which shows that the parent component itself
  // is refused, while the single dot above is accepted.
  const fs::path traversal(dir.path().native() + "/real/../real/plan.md");
  auto parent = read_project_file(traversal, 100);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(parent.error().text,
            traversal.native() + ": exact directory needs an absolute path without parent traversal");
  EXPECT_EQ(read_project_file("real/plan.md", 100).error().kind, core::ErrorKind::RuleViolation);

  // A trailing parent component fails as a missing name: the folder part before it has none, so
  // the traversal rule is not what answers.
  EXPECT_EQ(open_exact_file("/").error().text, "source file has no parent");
  EXPECT_EQ(open_exact_file(dir.path() / "real" / "..").error().text, "source file has no name");

  auto missing_input = read_input_file(dir.path() / "nothing", 100, dir.path() / "state.db");
  ASSERT_FALSE(missing_input);
  EXPECT_EQ(missing_input.error().kind, core::ErrorKind::SourceUnavailable);
  EXPECT_TRUE(missing_input.error().text.starts_with((dir.path() / "nothing").native() + ": "));
}

// Reads follow each other through a pass: a file read a moment ago is
// refused once a link stands in place of its folder or of the file itself.
TEST(ExactRead, ALinkSwappedInBetweenReadsIsRefused) {
  ScratchDir dir;
  const fs::path file = dir.write("docs/a.md", "a");
  // The same file name in the other folder means that a followed link would return the text other
  // instead of failing as a missing file.
  dir.write("elsewhere/a.md", "other");
  ASSERT_EQ(*read_project_file(file, 100), "a");

  fs::rename(dir.path() / "docs", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "docs");
  auto folder = read_project_file(file, 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, core::ErrorKind::SourceUnavailable);
  EXPECT_TRUE(folder.error().text.starts_with(file.native() + ": exact source path could not be opened: "))
      << folder.error().text;

  // Removes the link and not its target. It has to go first, since a directory cannot be renamed
  // onto a link.
  fs::remove(dir.path() / "docs");
  fs::rename(dir.path() / "moved", dir.path() / "docs");
  ASSERT_EQ(*read_project_file(file, 100), "a");
  fs::remove(file);
  // Now the folder is real again and only the last component is a link, which must fail with the
  // text for ELOOP.
  fs::create_symlink(dir.path() / "elsewhere" / "a.md", file);
  auto last = read_project_file(file, 100);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text,
            file.native() + ": exact source path could not be opened: " + platform::system_error_text(ELOOP))
      << last.error().text;
}

// The exact checks without the open: every path is refused as the exact open refuses it, and a file
// checked is never opened, so the record locks this process holds on it stay.
TEST(ExactRead, TheExactChecksOfAFileNotOpenedAreTheExactOpens) {
  ScratchDir dir;
  const fs::path file = dir.write("real/state.db", "store");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  fs::create_symlink(file, dir.path() / "real" / "link.db");
  // The first path is the good one; the rest cover a linked folder, a linked file, a missing file,
  // parent traversal, a relative path, the root and a path without a file name.
  for (const fs::path& path :
       {file, dir.path() / "alias" / "state.db", dir.path() / "real" / "link.db",
        dir.path() / "real" / "missing.db", fs::path(dir.path().native() + "/real/../real/state.db"),
        fs::path("real/state.db"), fs::path("/"), dir.path() / "real" / ".."}) {
    // The loop must stay ahead of the lock taken below: open_exact_file opens the store file, and
    // closing that descriptor would drop all record locks of this process on the file.
    const auto opened = open_exact_file(path);
    const core::Status checked = require_exact_file(path);
    ASSERT_EQ(checked.has_value(), opened.has_value()) << path;
    if (!opened) {
      EXPECT_EQ(checked.error().kind, opened.error().kind) << path;
      EXPECT_EQ(checked.error().text, opened.error().text) << path;
    }
  }

  auto holder = platform::open_file(file, O_RDWR);
  ASSERT_TRUE(holder);
  // The zeroed struct leaves l_start at 0, so the read lock covers the first byte only.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(holder->get(), F_SETLK, &lock), 0);
  // Makes sure the lock is visible before the check; a hidden open and close in require_exact_file
  // would take the count from 1 to 0.
  ASSERT_EQ(platform::testing::record_locks_held_on(file).size(), 1u);
  ASSERT_TRUE(require_exact_file(file));
  EXPECT_EQ(platform::testing::record_locks_held_on(file).size(), 1u);
}

// A blocking read-only open of a FIFO waits for a writer, and none exists here, so a lost
// non-blocking flag would hang this test instead of failing it.
TEST(ExactRead, AFifoIsRefusedWithoutWaitingForAWriter) {
  ScratchDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_project_file(fifo, 100).error().text, "source reader needs a regular file");
  EXPECT_EQ(read_input_file(fifo, 100, dir.path() / "state.db").error().text,
            "source reader needs a regular file");
}

TEST(ExactRead, ReadsAreScreenedForSecrets) {
  ScratchDir dir;
  const auto file = dir.write("leak.md", "token: ghp_" + std::string(36, 'a') + "\n");
  // The file is 48 bytes long, far under the cap of 1000, so the refusal comes from the screen.
  auto refused = read_project_file(file, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SensitiveSource);
}

TEST(BatchFields, OnlyDescriptiveFieldsMayBeWrittenByABatch) {
  EXPECT_TRUE(check_batch_fields(core::Json::object()));
  EXPECT_TRUE(check_batch_fields({{"title", "x"}, {"priority", 1}}));
  // Title with a capital is refused though title passes, so names are compared by exact case.
  for (std::string_view name : {"status", "id", "external_key", "Title", "evidence"}) {
    auto refused = check_batch_fields({{std::string(name), "x"}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationUnsupported);
    EXPECT_EQ(refused.error().text, "batch fields cannot write identity, lifecycle or verification fields");
  }
}

}  // namespace
}  // namespace kiv::source::access
