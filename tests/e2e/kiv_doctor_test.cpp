// The doctor through the built `kiv`: it reads a healthy project, reports the
// stray files it finds and keeps them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "kiv_runs.hpp"

namespace doctor_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// The entries of a top-level array member of a pretty JSON text, one per line.
size_t array_length(const std::string& json, const std::string& key) {
  const std::string needle = "\n  \"" + key + "\": [\n";
  const size_t at = json.find(needle);
  if (at == std::string::npos) return 0;
  const size_t end = json.find("\n  ]", at);
  size_t count = 0;
  for (size_t p = json.find("\n    \"", at + 1); p != std::string::npos && p < end;
       p = json.find("\n    \"", p + 1))
    ++count;
  return count;
}

TEST(KivDoctor, ReadsAHealthyProjectReportsStrayFilesAndKeepsThem) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "doctor";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";

  for (const char* cap : {"0", "1073741825"}) {
    // Refused before the database opens: a missing database would fail otherwise.
    const ProcessRun refused = kiv({"--project", "/does/not/exist", "doctor", "--max-bytes", cap});
    EXPECT_EQ(refused.exit, 1) << cap;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "InvalidInput: invalid input: doctor artifact read cap must be 1..1073741824 bytes\n");
  }

  const ProcessRun healthy = kiv({"--project", project, "--json", "doctor"});
  ASSERT_EQ(healthy.exit, 0) << healthy.err << healthy.out;
  EXPECT_TRUE(healthy.out.starts_with("{\n  \"ok\": true,\n  \"application_id\": ")) << healthy.out;
  EXPECT_EQ(member_line(healthy.out, "findings"), "[]");
  EXPECT_EQ(member_line(healthy.out, "read_only"), "true");
  EXPECT_EQ(member_line(healthy.out, "database_ok"), "true");
  EXPECT_EQ(array_length(healthy.out, "limitations"), 3u) << healthy.out;
  // Declared order: the database facts first, then the diagnosis.
  EXPECT_LT(healthy.out.find("\"foreign_key_violations\""), healthy.out.find("\"database_ok\""));
  EXPECT_LT(healthy.out.find("\"checked_at\""), healthy.out.find("\"findings\""));

  const ProcessRun text = kiv({"--project", project, "doctor"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Doctor (read only)\nDatabase intact: true\nProject revision: "))
      << text.out;
  // The store's size and its largest tables, as the JSON form gives them.
  const std::string store_line =
      "Store: " + member_line(healthy.out, "store_bytes") + " bytes; largest tables: ";
  EXPECT_NE(text.out.find("Findings: 0\n" + store_line), std::string::npos) << text.out;
  EXPECT_TRUE(
      text.out.ends_with("\nNo repair was applied. Select one named repair with "
                         "--expected-revision and --reason when appropriate.\n"))
      << text.out;
  EXPECT_EQ(nlohmann::json::parse(healthy.out)["largest_tables"].size(), 5u) << healthy.out;

  const ProcessRun database_only = kiv({"--project", project, "doctor", "--database-only"});
  EXPECT_EQ(database_only.exit, 0) << database_only.err;
  EXPECT_TRUE(
      database_only.out.starts_with("Database only\nSchema: 8\nIntegrity: ok\nForeign-key violations: "
                                    "0\n" +
                                    store_line))
      << database_only.out;

  // A repair at another revision, or of an object that is not there, changes nothing.
  const std::string revision = member_line(healthy.out, "project_revision");
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const ProcessRun stale = kiv({"--project", project, "doctor", "repair", "expire-claim", "--id", unknown,
                                "--expected-revision", "1", "--reason", "r"});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.err, "RevisionConflict: revision conflict: expected 1, actual " + revision + "\n");
  const ProcessRun missing = kiv({"--project", project, "doctor", "repair", "expire-claim", "--id", unknown,
                                  "--expected-revision", revision, "--reason", "r"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: claim " + unknown + "\n");
  EXPECT_EQ(member_line(kiv({"--project", project, "--json", "doctor"}).out, "project_revision"), revision);

  // A stray file in managed storage is a warning, and stays where it is.
  write_file(root / ".kiv/artifacts/stray.bin", "stray");
  const ProcessRun stray = kiv({"--project", project, "--json", "doctor"});
  EXPECT_EQ(stray.exit, 1);
  EXPECT_EQ(stray.err,
            "{\"code\":\"Storage\",\"message\":\"storage error: doctor found unresolved problems; inspect "
            "findings (no repairs applied)\"}\n");
  EXPECT_EQ(member_line(stray.out, "ok"), "false");
  EXPECT_NE(stray.out.find("\"code\": \"orphan_artifact\",\n      \"severity\": \"warning\""),
            std::string::npos)
      << stray.out;
  EXPECT_EQ(slurp(root / ".kiv/artifacts/stray.bin"), "stray");

  // Without a manifest the sources cannot be compared; findings come sorted by code.
  fs::rename(root / ".kiv/project.toml", root / "manifest.bak");
  const ProcessRun unmapped = kiv({"--project", project, "--json", "doctor"});
  fs::rename(root / "manifest.bak", root / ".kiv/project.toml");
  EXPECT_EQ(unmapped.exit, 1);
  const size_t orphan = unmapped.out.find("\"code\": \"orphan_artifact\"");
  const size_t manifest = unmapped.out.find("\"code\": \"source_manifest_unavailable\"");
  ASSERT_NE(manifest, std::string::npos) << unmapped.out;
  EXPECT_LT(orphan, manifest) << unmapped.out;
}

}  // namespace

}  // namespace doctor_e2e
