#include "platform/child_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/temp_dir.hpp"
#include "platform/testing/record_locks.hpp"

namespace kiv::platform {
namespace child_read_test {
namespace {

using Reason = FileReadRefusal::Reason;
using testing::record_locks_held_on;
using testing::RecordLock;

void write_text(const std::filesystem::path& path, const std::string& text) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), text));
}

// The bytes the child read, or the refusal.
struct Read {
  std::optional<std::string> bytes;
  std::optional<FileReadRefusal> refused;
};

Read read_in_child(int directory, const std::string& name) {
  std::string bytes;
  auto read = read_file_in_child(directory, name, [&](std::string_view piece) -> core::Status {
    bytes.append(piece);
    return {};
  });
  EXPECT_TRUE(read) << read.error().display();
  if (!read || *read) return Read{std::nullopt, read ? *read : std::nullopt};
  return Read{std::move(bytes), std::nullopt};
}

// Every byte of a regular file, whatever its size (more than a pipe holds), and every other thing
// refused as the exact open refuses it, none holding the read (a FIFO without a writer).
TEST(ChildRead, ReadsARegularFileWholeAndRefusesTheRest) {
  auto dir = PrivateTempDir::create("kiv-child-read-");
  ASSERT_TRUE(dir);
  const auto& root = dir->path();
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  write_text(root / "small", "abc");
  write_text(root / "empty", "");
  write_text(root / "large", large);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("small", (root / "link").c_str()), 0);
  auto folder = open_file(root, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);

  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"small", "abc"}, {"empty", ""}, {"large", large}}) {
    const Read read = read_in_child(folder->get(), name);
    ASSERT_TRUE(read.bytes) << name;
    EXPECT_EQ(*read.bytes, bytes) << name;
  }
  struct Case {
    const char* name;
    Reason reason;
    int error;
  };
  for (const Case& c : {Case{"link", Reason::Unopened, ELOOP}, Case{"missing", Reason::Unopened, ENOENT},
                        Case{"fifo", Reason::NotRegular, 0}, Case{"folder", Reason::NotRegular, 0}}) {
    const Read read = read_in_child(folder->get(), c.name);
    ASSERT_TRUE(read.refused) << c.name;
    EXPECT_EQ(read.refused->reason, c.reason) << c.name;
    EXPECT_EQ(read.refused->error, c.error) << c.name;
  }

  // What the reader refuses ends the read with its error.
  auto refused = read_file_in_child(folder->get(), "large", [](std::string_view) -> core::Status {
    return core::fail(core::Error::io("no room"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no room");
}

// The bounded read by a child answers as the process's own read of the same path does.
TEST(ChildRead, ARegularFileUnderALimitReadsAsTheProcesssOwnReadDoes) {
  auto dir = PrivateTempDir::create("kiv-child-read-");
  ASSERT_TRUE(dir);
  const auto& root = dir->path();
  write_text(root / "small", "abc");
  write_text(root / "empty", "");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("small", (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (root / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    uint64_t limit;
    FinalLink link;
  };
  const Case cases[] = {
      {"small", 3, FinalLink::Followed},   {"small", 2, FinalLink::Followed},
      {"empty", 1, FinalLink::Followed},   {"link", 3, FinalLink::Followed},
      {"link", 3, FinalLink::Refused},     {"dangling", 3, FinalLink::Followed},
      {"missing", 3, FinalLink::Followed}, {"fifo", 3, FinalLink::Followed},
      {"folder", 3, FinalLink::Followed},  {"small", 3, FinalLink::Refused},
  };
  const auto told = [](const FileRead<std::string>& read) {
    if (read) return "bytes " + *read;
    return "refused " + std::to_string(static_cast<int>(read.error().reason)) + " " +
           std::to_string(read.error().error) + " " + std::to_string(read.error().size);
  };
  for (const Case& c : cases) {
    const auto path = root / c.name;
    auto by_child = read_regular_file_in_child(path, c.limit, c.link);
    ASSERT_TRUE(by_child) << by_child.error().display();
    EXPECT_EQ(told(*by_child), told(read_regular_file(path, c.limit, c.link)))
        << c.name << " " << c.limit << " " << static_cast<int>(c.link);
  }
}

// A lock this process holds on the file stays held through the child's read, where the close of a
// descriptor of the process's own releases it.
TEST(ChildRead, TheProcessKeepsItsRecordLocksOnTheFileRead) {
  auto dir = PrivateTempDir::create("kiv-child-read-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "locked";
  write_text(file, "locked bytes");
  auto holder = open_file(file, O_RDWR);
  ASSERT_TRUE(holder);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 100;
  lock.l_len = 10;
  ASSERT_EQ(::fcntl(holder->get(), F_SETLK, &lock), 0);
  const std::vector<RecordLock> held = {{.write = false, .start = 100, .end = 109}};
  ASSERT_EQ(record_locks_held_on(file), held);

  auto folder = open_file(dir->path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  const Read read = read_in_child(folder->get(), "locked");
  ASSERT_TRUE(read.bytes);
  EXPECT_EQ(*read.bytes, "locked bytes");
  EXPECT_EQ(record_locks_held_on(file), held);

  // The fault the child's read keeps away: a descriptor of the process's own, opened and closed.
  { ASSERT_TRUE(open_file(file, O_RDONLY)); }
  EXPECT_EQ(record_locks_held_on(file), std::vector<RecordLock>{});
}

}  // namespace
}  // namespace child_read_test
}  // namespace kiv::platform
