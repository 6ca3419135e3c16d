// The doctor through the built `kiv`: it reads a healthy project, reports the
// stray files it finds and keeps them, and sweeps (naming each) what killed
// commands left of their own temporary files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "injected_runs.hpp"
#include "kiv_runs.hpp"
#include "platform/temp_dir.hpp"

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
  // Its commands' own temporary folder: nothing another test left there is swept and named.
  const CommandsTempDir temp;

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

// The private folders of the commands' temporary folder, by name.
std::vector<std::string> private_folders(const CommandsTempDir& temp) {
  std::vector<std::string> names;
  for (const std::string& name : temp.left())
    if (name.starts_with("kiv-")) names.push_back(name);
  return names;
}

// A dry run of `source relocate` killed while it holds its private copy of
// the store leaves that copy in the temporary folder (nothing is recorded, so
// relocate-status has nothing to say of it). The next write removes it
// without a word; after another such kill `kiv doctor` removes it and names
// it, its verdict unchanged, and a second doctor finds nothing more. Neither
// touches a folder whose owner runs.
TEST(KivDoctor, SweepsAndNamesTheCopyAKilledRelocateLeft) {
  if (!injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  const StatusProject project;
  ASSERT_EQ(project.run({"status"}).exit, 0);
  const nlohmann::json sources =
      nlohmann::json::parse(project.run({"--json", "source", "list"}).out)["sources"];
  ASSERT_EQ(sources.size(), 1u);
  write_file(project.root() / "ledger" / "work.yaml", slurp(project.root() / "work.yaml"));
  const std::vector<std::string> relocate = {
      "--project", project.project(), "source", "relocate", "--source", sources[0]["id"].get<std::string>(),
      "--to",      "ledger/work.yaml"};
  const CommandsTempDir temp;
  auto live = kiv::platform::PrivateTempDir::create("kiv-live-");
  ASSERT_TRUE(live) << live.error().display();
  const std::string live_name = live->path().filename().string();
  const auto counts = count_calls(relocate, project.root() / "counts");
  ASSERT_EQ(private_folders(temp), std::vector<std::string>{live_name}) << "an uninterrupted run leaves none";

  // Kills the dry run at each call in turn until one leaves its copy; the copy's name.
  const auto leave_a_copy = [&]() -> std::string {
    for (const auto& [call, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        run_killed_at(call, n, relocate);
        for (const std::string& name : private_folders(temp))
          if (name.starts_with("kiv-copy-")) return name;
      }
    }
    return {};
  };

  const std::string revision = std::to_string(refreshed_revision(project.project()));
  const std::string first = leave_a_copy();
  ASSERT_NE(first, "") << "no kill left the copy";
  const ProcessRun wrote = project.run(
      {"event", "append", "--type", "agent.note", "--summary", "s", "--expected-revision", revision});
  EXPECT_EQ(wrote.exit, 0) << wrote.err;
  EXPECT_EQ(private_folders(temp), std::vector<std::string>{live_name});

  const std::string second = leave_a_copy();
  ASSERT_NE(second, "") << "no kill left the copy";
  const ProcessRun named = project.run({"--json", "doctor"});
  ASSERT_EQ(named.exit, 0) << named.err << named.out;
  EXPECT_EQ(member_line(named.out, "ok"), "true");
  const nlohmann::json findings = nlohmann::json::parse(named.out)["findings"];
  ASSERT_EQ(findings.size(), 1u) << named.out;
  EXPECT_EQ(findings[0]["code"], "abandoned_copy_removed");
  EXPECT_EQ(findings[0]["severity"], "info");
  EXPECT_EQ(findings[0]["object_kind"], "temporary_folder");
  EXPECT_EQ(findings[0]["object_id"], (temp.path() / second).string());
  EXPECT_TRUE(findings[0]["message"].get<std::string>().starts_with("Removed a private temporary folder of "))
      << named.out;
  EXPECT_EQ(private_folders(temp), std::vector<std::string>{live_name});

  const ProcessRun again = project.run({"doctor"});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Doctor (read only)\n")) << again.out;
  EXPECT_NE(again.out.find("\nFindings: 0\n"), std::string::npos) << again.out;
  live->remove();
  EXPECT_EQ(private_folders(temp), std::vector<std::string>{});
}

}  // namespace

}  // namespace doctor_e2e
