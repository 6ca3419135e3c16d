/*
 * Tests importing and showing artifacts against a real project on disk. The fixture writes a
 * project and appends one event, whose id the requests built by its helper carry as their source.
 * Each test then compares the result or error text with the files found in the storage directory,
 * so that a refusal is checked for leftovers as well as for its message.
 */
#include "runtime/artifact/artifact_import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/events/custom_events.hpp"

namespace kiv::runtime::artifact {
namespace {

namespace fs = std::filesystem;

class ArtifactImport : public testing::OrganizationProject {
 protected:
  void SetUp() override {
    write_project("goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n");
    auto event = store::events::append_custom_event(project.store, project_id, revision(),
                                                    {.event_type = "test.ran", .summary = "ran the tests"});
    // The id is read from the result next, so a failed append has to end the setup here.
    ASSERT_TRUE(event) << event.error().display();
    event_id_ = event->id;
  }

  // Fills the other fields with acceptable values, so a test varies just the path and limit, or
  // overwrites one field afterwards.
  ImportRequest request(std::string path, uint64_t limit = kImportLimitMax) const {
    return {.path = std::move(path),
            .source_event_id = event_id_,
            .artifact_type = "log",
            .mime = "text/plain",
            .limit = limit};
  }

  // Asks for revision() at each call, so an import that moved the revision does not make the next
  // one stale.
  core::Result<store::artifacts::ArtifactWrite> import(const ImportRequest& r) {
    return import_artifact(project.store, project_id, revision(), r);
  }

  // The directory is created by the first import that gets as far as storing; until then the list
  // is empty, and iterating without the check would throw.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> names;
    const fs::path dir = project.root() / ".kiv/artifacts";
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }

  std::string event_id_;
};

// Folds success and failure into one string, so a table case needs a single expected value.
std::string message(const core::Result<store::artifacts::ArtifactWrite>& result) {
  return result ? std::string("ok") : core::render_report(result.error()).message;
}

TEST_F(ArtifactImport, CopiesAndRegistersWithinTheRules) {
  // A sibling of the project root, so one step up from the root reaches it and it starts out
  // unauthorized.
  const fs::path outside = project.root().parent_path() / (project.root().filename().string() + "-out");
  fs::create_directories(outside);
  project.write("logs/ten.txt", "0123456789");
  fs::create_directories(project.root() / "logs/dir");
  {
    std::FILE* f = std::fopen((outside / "x.txt").c_str(), "w");
    std::fputs("outside", f);
    std::fclose(f);
  }
  const std::string outside_rel = "../" + outside.filename().string() + "/x.txt";
  struct Case {
    std::string name;
    ImportRequest request;
    std::string expected;  // "ok" or the rendered message
  };
  const std::string limit_message = "invalid input: artifact import limit must be 1..67108864 bytes";
  const std::string not_regular =
      "invalid input: artifact source must be a regular file within the byte limit";
  // A blank MIME type passes the checks made before copying and is refused by the registration, so
  // this case exercises the removal of a file already created.
  ImportRequest blank_mime = request("logs/ten.txt");
  blank_mime.mime = " ";
  const std::vector<Case> cases = {
      // The limit is judged before the file is looked for.
      {"limit 0", request("logs/missing.txt", 0), limit_message},
      {"limit beyond 64 MiB", request("logs/missing.txt", kImportLimitMax + 1), limit_message},
      {"exactly the limit", request("logs/ten.txt", 10), "ok"},
      {"one byte over the limit", request("logs/ten.txt", 9), not_regular},
      {"a directory", request("logs/dir"), not_regular},
      {"outside every root", request(outside_rel),
       "rule violation: artifact source is outside project and authorized roots"},
      {"a blank MIME type fails at registration", blank_mime,
       "invalid input: artifact requires type, locator, SHA256, size and MIME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case because the cases share one project: the file stored by "exactly the limit"
    // is still there for the later ones, where the count must stay at 1.
    const size_t files_before = stored_files().size();
    const auto result = import(c.request);
    EXPECT_EQ(message(result), c.expected);
    // A refused import leaves no file behind.
    EXPECT_EQ(stored_files().size(), files_before + (result ? 1 : 0));
  }

  // Inside an authorized root the same file is imported.
  project.write(".kiv/project.toml",
                fmt::format("[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\nauthorized_roots = "
                            "[\"{}\"]\n{}",
                            outside.string(), testing::kLedgerSource));
  // The same path that was refused in the table; only the manifest has changed.
  auto admitted = import(request(outside_rel));
  EXPECT_EQ(message(admitted), "ok");
  fs::remove_all(outside);
}

// Content is not deduplicated: importing the same bytes again stores a second file under a new
// name, and the digests agree.
TEST_F(ArtifactImport, TwoImportsAreTwoFilesOfOneDigest) {
  project.write("logs/run.txt", "all tests passed\n");
  auto first = import(request("logs/run.txt"));
  ASSERT_TRUE(first) << message(first);
  // The absolute spelling of the path used above, which must reach the same file.
  auto second = import(request((project.root() / "logs/run.txt").string()));
  ASSERT_TRUE(second) << message(second);
  EXPECT_NE(first->artifact.locator, second->artifact.locator);
  EXPECT_EQ(first->artifact.sha256, core::hash::sha256_hex("all tests passed\n"));
  EXPECT_EQ(second->artifact.sha256, first->artifact.sha256);
  EXPECT_EQ(second->artifact.size, 17U);
  for (const auto* written : {&*first, &*second}) {
    const fs::path stored = project.root() / written->artifact.locator;
    EXPECT_EQ(stored.parent_path(), project.root() / ".kiv/artifacts");
    EXPECT_EQ(stored.filename().string().size(), 26U);  // a ULID, no extension
  }

  // Read back through the registered-file check.
  auto shown = show_artifact(project.store, project_id, first->artifact.id, 1024);
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->bytes, "all tests passed\n");
  EXPECT_EQ(artifact_json(shown->artifact)["locator"], first->artifact.locator);
  // Both texts are 17 bytes long, so the size check cannot notice the change and the digest has
  // to.
  project.write(first->artifact.locator, "all tests failed\n");
  auto changed = show_artifact(project.store, project_id, first->artifact.id, 1024);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            "source fingerprint conflict: registered content SHA256 does not match");
  // With 17 bytes registered, a limit of 16 is one short. The stored content is still the altered
  // one, so this also shows that the limit is judged before the digest.
  EXPECT_EQ(show_artifact(project.store, project_id, first->artifact.id, 16).error().display(),
            "invalid input: artifact exceeds 16 byte read limit");
}

TEST_F(ArtifactImport, StaleRevisionAndUnknownEventCopyNothing) {
  project.write("logs/run.txt", "ok\n");
  // The current revision minus one is enough, because the import demands an exact match.
  auto stale = import_artifact(project.store, project_id, revision() - 1, request("logs/run.txt"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  ImportRequest unknown = request("logs/run.txt");
  // Has the 26-character shape of a ULID but names no event here, so the refusal comes from the
  // lookup.
  unknown.source_event_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(import(unknown).error().kind, core::ErrorKind::NotFound);
  // Both refusals come before the storage directory is opened, so there is not even a file to
  // remove.
  EXPECT_TRUE(stored_files().empty());
}

}  // namespace
}  // namespace kiv::runtime::artifact
