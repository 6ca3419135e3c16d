#include "runtime/artifact/registered_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/hash.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "runtime/testing/organization_project.hpp"

namespace kiv::runtime::artifact {
namespace {

namespace fs = std::filesystem;

class RegisteredFile : public testing::OrganizationProject {
 protected:
  void SetUp() override { write_project("goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n"); }

  core::Result<std::string> verify(std::string_view locator, std::optional<uint64_t> size,
                                   const std::optional<std::string>& sha, uint64_t limit = 1024) {
    return verify_registered_file(project.store, project_id, locator, size, sha, limit);
  }
};

TEST_F(RegisteredFile, ReturnsTheBytesOfAnIntactFile) {
  project.write("reports/r.json", "{\"ok\":true}");
  const std::string sha = core::hash::sha256_hex("{\"ok\":true}");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [locator, digest] :
       {std::pair<std::string, std::optional<std::string>>{"reports/r.json", sha},
        {"reports/r.json", upper},
        {"reports/../reports/r.json", std::nullopt},
        {(project.root() / "reports/r.json").string(), sha}}) {
    auto bytes = verify(locator, 11, digest);
    ASSERT_TRUE(bytes) << locator << ": " << bytes.error().display();
    EXPECT_EQ(*bytes, "{\"ok\":true}");
  }
  // Exactly the limit is within it.
  EXPECT_TRUE(verify("reports/r.json", std::nullopt, sha, 11));
}

TEST_F(RegisteredFile, RefusesWhatCannotBeTrusted) {
  project.write("reports/r.json", "{\"ok\":true}");
  project.write("reports/key.txt", "aws AKIAIOSFODNN7EXAMPLE");
  fs::create_directories(project.root() / "reports/dir");
  fs::create_symlink(project.root() / "reports/r.json", project.root() / "reports/link.json");
  const fs::path outside =
      project.root().parent_path() / (project.root().filename().string() + "-outside.json");
  {
    std::FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const std::string sha = core::hash::sha256_hex("{\"ok\":true}");
  struct Case {
    std::string locator;
    std::optional<uint64_t> size;
    std::optional<std::string> sha;
    uint64_t limit;
    core::ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"reports/r.json", std::nullopt, sha, 0, core::ErrorKind::InvalidInput,
       "read limit must be 1..16777216 bytes"},
      {"reports/r.json", std::nullopt, sha, 16777217, core::ErrorKind::InvalidInput,
       "read limit must be 1..16777216 bytes"},
      {"reports/r.json", 2048, sha, 1024, core::ErrorKind::InvalidInput,
       "artifact exceeds 1024 byte read limit"},
      {"https://example.com/r.json", std::nullopt, sha, 1024, core::ErrorKind::Unsupported,
       "body reads currently support registered local paths; use the report locator for remote content"},
      {"../" + outside.filename().string(), std::nullopt, std::nullopt, 1024, core::ErrorKind::RuleViolation,
       "registered file is outside project and authorized roots"},
      {"reports/dir", std::nullopt, std::nullopt, 1024, core::ErrorKind::InvalidInput,
       "registered content is not a regular file"},
      {"reports/link.json", std::nullopt, sha, 1024, core::ErrorKind::InvalidInput,
       "registered content is not a regular file"},
      {"reports/r.json", std::nullopt, sha, 10, core::ErrorKind::InvalidInput,
       "content has 11 bytes; limit is 10"},
      {"reports/r.json", 12, sha, 1024, core::ErrorKind::SourceConflict,
       "artifact size differs from its registered metadata"},
      {"reports/r.json", std::nullopt, "sha256:" + sha, 1024, core::ErrorKind::SourceConflict,
       "registered content SHA256 does not match"},
      {"reports/r.json", std::nullopt, std::string(64, '0'), 1024, core::ErrorKind::SourceConflict,
       "registered content SHA256 does not match"},
  };
  for (const Case& c : cases) {
    auto refused = verify(c.locator, c.size, c.sha, c.limit);
    ASSERT_FALSE(refused) << c.locator << " " << c.text;
    EXPECT_EQ(refused.error().kind, c.kind) << c.text;
    EXPECT_EQ(refused.error().text, c.text);
  }
  auto secret = verify("reports/key.txt", std::nullopt, std::nullopt);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::RuleViolation);
  fs::remove(outside);
}

TEST_F(RegisteredFile, ARemoteLocatorIsRefusedBeforeTheProjectIsRead) {
  // No project has this id: the refusal comes before the store is asked.
  auto remote = verify_registered_file(project.store, "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                       "https://example.com/r.json", std::nullopt, std::nullopt, 1024);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind, core::ErrorKind::Unsupported);
}

TEST_F(RegisteredFile, AuthorizedRootsAdmitFilesOutsideTheProject) {
  const fs::path shared = project.root().parent_path() / (project.root().filename().string() + "-shared");
  fs::create_directories(shared);
  {
    std::FILE* f = std::fopen((shared / "r.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
  }
  const std::string locator = (shared / "r.json").string();
  EXPECT_FALSE(verify(locator, std::nullopt, std::nullopt));
  project.write(".kiv/project.toml",
                fmt::format("[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\nauthorized_roots = "
                            "[\"{}\", \"missing-root\"]\n{}",
                            shared.string(), testing::kLedgerSource));
  auto admitted = verify(locator, std::nullopt, std::nullopt);
  ASSERT_TRUE(admitted) << admitted.error().display();
  EXPECT_EQ(*admitted, "{}");
  fs::remove_all(shared);
}

}  // namespace
}  // namespace kiv::runtime::artifact

namespace kiv::runtime::artifact::internal {
namespace {

// A writer appending while the file is read: the size taken before the read
// no longer holds, or the bytes run past the limit.
TEST(ReadUnchanged, CatchesAWriterAppendingMeanwhile) {
  const fs::path path = fs::temp_directory_path() / fmt::format("kiv-read-unchanged-{}", ::getpid());
  struct Case {
    uint64_t limit;
    std::string expected;
  };
  for (const Case& c : {Case{1024, "source fingerprint conflict: changed"}, Case{6, "invalid input: grew"}}) {
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("hello", f);
      std::fclose(f);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    {
      std::FILE* f = std::fopen(path.c_str(), "a");
      std::fputs(" world", f);
      std::fclose(f);
    }
    auto read = read_unchanged(fd, "f", before, c.limit, "grew", "changed");
    ::close(fd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.expected);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace kiv::runtime::artifact::internal
