/*
 * Builds files, links, a FIFO and a folder in a private directory and reads them with a limit of
 * 64 bytes, checking the reason and the errno of each refusal. The table drives read_regular_file;
 * afterwards the wording of file_read_error is checked on a real refusal and on one made by hand.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

using Reason = FileReadRefusal::Reason;

// A failed ASSERT here ends only this helper, marks the test as failed and lets the caller go on.
void write_text(const std::filesystem::path& path, const std::string& text) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), text));
}

// Everything a caller may name that is no regular file within the limit: each is refused at once, none
// holds the read (a FIFO without a writer) or fills memory (a device without end).
TEST(RegularFile, RefusesWhatIsNoBoundedRegularFile) {
  auto dir = PrivateTempDir::create("kiv-regular-file-");
  ASSERT_TRUE(dir);
  const auto& root = dir->path();
  write_text(root / "small", "abc");
  // One byte over the limit of 64 used below.
  write_text(root / "large", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0700), 0);
  // Each link names the other, so following either never ends and the system gives ELOOP.
  ASSERT_EQ(::symlink("loop-b", (root / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (root / "loop-b").c_str()), 0);
  ASSERT_EQ(::symlink("small", (root / "link").c_str()), 0);

  struct Case {
    std::filesystem::path path;
    FinalLink link;
    std::optional<Reason> reason;  // none: read
    int error = 0;
  };
  // The same link is read when followed and refused when not, with the errno a link loop gives
  // too.
  const Case cases[] = {
      {root / "small", FinalLink::Refused, std::nullopt},
      {root / "link", FinalLink::Followed, std::nullopt},
      {root / "link", FinalLink::Refused, Reason::Unopened, ELOOP},
      {root / "loop-a", FinalLink::Followed, Reason::Unopened, ELOOP},
      {root / "missing", FinalLink::Followed, Reason::Unopened, ENOENT},
      {root / "fifo", FinalLink::Followed, Reason::NotRegular},
      {root / "folder", FinalLink::Followed, Reason::NotRegular},
      {"/dev/zero", FinalLink::Followed, Reason::NotRegular},
      {root / "large", FinalLink::Followed, Reason::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto read = read_regular_file(c.path, 64, c.link);
    if (!c.reason) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "abc");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, *c.reason);
    // Zero where no system call failed: NotRegular and TooLarge are judgements on the open file.
    EXPECT_EQ(read.error().error, c.error);
  }
  const auto large = read_regular_file(root / "large", 64);
  ASSERT_FALSE(large);
  // The size fstat gave, not a count of bytes read: the file is refused before the first read.
  EXPECT_EQ(large.error().size, 65u);
  EXPECT_EQ(file_read_error("large", large.error(), 64).text, "large exceeds 64 bytes (65 bytes)");
  EXPECT_EQ(file_read_error("fifo", {.reason = Reason::NotRegular}, 64).text, "fifo is not a regular file");
}

}  // namespace
}  // namespace kiv::platform
