#include "runtime/artifact/registered_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "runtime/artifact/artifact_import.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "runtime/testing/organization_project.hpp"
#include "runtime/workflow/verification_report.hpp"
#include "store/events/custom_events.hpp"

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

// Every reader of a file a caller names, held to one answer for a path outside the project and its
// authorized roots: the same refusal whether or not the file is there, by the path's form or by where its
// links lead, naming the path as given and nothing of where the project lies.
class NamedFileRefusals : public RegisteredFile {
 protected:
  void SetUp() override {
    write_project(
        "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n"
        "work_items:\n  W-1: {title: One, status: in_progress, acceptance: [It works], goals: [G-1]}\n");
    auto event = store::events::append_custom_event(project.store, project_id, revision(),
                                                    {.event_type = "test.ran", .summary = "ran the tests"});
    ASSERT_TRUE(event) << event.error().display();
    event_id_ = event->id;
    outside_ = project.root().parent_path() / (project.root().filename().string() + "-elsewhere");
    fs::create_directories(outside_);
    project.write("reports/inside.json", "{}");
    std::FILE* f = std::fopen((outside_ / "there.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
    fs::create_directory_symlink(outside_, project.root() / "out");
    fs::create_symlink(outside_ / "there.json", project.root() / "reports" / "to-there.json");
    fs::create_symlink(outside_ / "nothing.json", project.root() / "reports" / "to-nothing.json");
  }
  void TearDown() override { fs::remove_all(outside_); }

  // What each reader answers for `path`: the error report, or "read" when it read the file.
  std::vector<core::Json> answers(const std::string& path) {
    const auto answer = [](const auto& done) {
      return done ? core::Json("read") : core::codec::to_json(core::render_report(done.error()));
    };
    return {answer(verify(path, std::nullopt, std::nullopt)),
            answer(import_artifact(
                project.store, project_id, revision(),
                {.path = path, .source_event_id = event_id_, .artifact_type = "log", .mime = "text/plain"})),
            answer(workflow::check_verification_report(project.store, fs::canonical(project.root()),
                                                       {.work = "W-1",
                                                        .report = path,
                                                        .evidence_key = "E-1",
                                                        .source_sha = std::string(40, 'a'),
                                                        .level = core::EvidenceLevel::LocallyVerified}))};
  }

  static std::vector<core::Json> refused(const std::string& path) {
    std::vector<core::Json> out;
    for (const std::string_view refusal :
         {kOutsideRoots, std::string_view("artifact source is outside project and authorized roots"),
          kOutsideRoots})
      out.push_back({{"code", "RuleViolation"},
                     {"message", fmt::format("rule violation: {}", refusal)},
                     {"details", {{"path", core::text::bounded_echo(path)}}}});
    return out;
  }

  std::string event_id_;
  fs::path outside_;
};

TEST_F(NamedFileRefusals, APathOutsideGetsOneAnswerWhetherOrNotItExists) {
  const std::string away = "../" + outside_.filename().string();
  struct Pair {
    std::string there;
    std::string missing;
  };
  const Pair pairs[] = {
      {away + "/there.json", away + "/nothing.json"},
      {(outside_ / "there.json").string(), (outside_ / "nothing.json").string()},
      {"reports/../" + away + "/there.json", "reports/../" + away + "/nothing.json"},
      // Past a folder that is not there, as written.
      {"reports/none/../../" + away + "/there.json", "reports/none/../../" + away + "/nothing.json"},
      // Through links inside the project that lead out, to a file or to nothing.
      {"out/there.json", "out/nothing.json"},
      {"reports/to-there.json", "reports/to-nothing.json"},
      // The system reads a path only up to a NUL byte: what follows it cannot bring it inside.
      {std::string((outside_ / "there.json").string() + '\0' + "/../../" +
                   project.root().filename().string() + "/reports/inside.json"),
       std::string((outside_ / "nothing.json").string() + '\0' + "/../../" +
                   project.root().filename().string() + "/reports/inside.json")},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.there + " / " + pair.missing);
    EXPECT_EQ(answers(pair.there), refused(pair.there));
    EXPECT_EQ(answers(pair.missing), refused(pair.missing));
  }
  // A file inside that is not there is named as given, never by where the project lies.
  const core::Json missing = {{"code", "Io"},
                              {"message", "reports/nothing.json: No such file or directory (os error 2)"}};
  EXPECT_EQ(answers("reports/nothing.json"), std::vector<core::Json>(3, missing));
  // Nothing was imported, and a file inside is still read.
  const fs::path stored = project.root() / ".kiv" / "artifacts";
  EXPECT_TRUE(!fs::exists(stored) || fs::is_empty(stored));
  EXPECT_TRUE(verify("reports/inside.json", std::nullopt, std::nullopt));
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
    auto opened = NamedFile::open(fs::canonical(path.parent_path()), fs::canonical(path), "f");
    ASSERT_TRUE(opened) << opened.error().display();
    struct stat before {};
    ASSERT_TRUE(opened->metadata(before));
    {
      std::FILE* f = std::fopen(path.c_str(), "a");
      std::fputs(" world", f);
      std::fclose(f);
    }
    auto read = read_unchanged(*opened, "f", before, c.limit, "grew", "changed");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.expected);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace kiv::runtime::artifact::internal
