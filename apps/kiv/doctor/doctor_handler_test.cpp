/*
 * Checks the doctor from its command line down to its printed text: how options become records,
 * what is refused before a store is touched, and what the reports and a repair's receipt say. The
 * helper run_doctor_line parses the words, reads the record and runs the handler against captured
 * output. The repair test calls run_repair itself, because it has to read the receipt. The text
 * tests fill the report structs by hand and need no store, so they can pin exact wording, order
 * and plurals.
 */
#include "kiv/doctor/doctor_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/testing/project_folder.hpp"
#include "runtime/facade/store_facade.hpp"

namespace kiv::cli::inline doctor {
namespace {

using testing::CapturedOutput;
using testing::ProjectFolder;
using testing::read_line;

TEST(DoctorRecord, DefaultsAndOptionsReachTheirMembers) {
  auto bare = read_line(read_args<DoctorInput>, {"doctor"});
  // Without options the database stays unset, which lets the handler derive its path from the
  // project, and the read cap is 16 * 1024 * 1024 bytes.
  EXPECT_EQ(bare.record,
            (DoctorInput{.database = std::nullopt, .database_only = false, .max_bytes = 16777216}));
  auto given = read_line(read_args<DoctorInput>,
                         {"doctor", "--database", "db", "--database-only", "--max-bytes", "1073741824"});
  // 1073741824 is the largest cap the handler accepts, so the record must carry it unchanged.
  EXPECT_EQ(given.record, (DoctorInput{.database = "db", .database_only = true, .max_bytes = 1073741824}));

  // The options written before `repair` reach the repair's record.
  const auto repair = testing::routed_record<RepairInput>(
      {"doctor", "--database", "db", "--max-bytes", "7", "repair", "abandon-checkpoint", "--id",
       testing::kLowerUlid, "--expected-revision", "4", "--reason", "r"});
  // The id is typed as kLowerUlid and must arrive as kUlid: the record holds one spelling
  // whichever was written.
  EXPECT_EQ(repair, (RepairInput{.doctor = {.database = "db", .database_only = false, .max_bytes = 7},
                                 .id = std::string(testing::kUlid),
                                 .expected_revision = 4,
                                 .reason = "r"}));
}

// The two layers of `outcome` differ: an outer error means the record could not be read, an inner
// one that the handler refused or failed.
struct DoctorRun {
  CommandOutcome outcome;
  std::string out;
};

// The words must form a valid line, since a parse failure is a test failure here and not an
// outcome. JSON output is chosen through `json`, not through an option among the words.
DoctorRun run_doctor_line(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), "doctor");
  auto parsed = testing::parse_line(args);
  EXPECT_TRUE(parsed) << parsed.error().text;
  const GlobalOptions globals{.project = project, .json = json};
  CapturedOutput out;
  Frame frame{globals, out};
  const core::args::Matches& doctor = *parsed->subcommand();
  // A repair is routed through run_command, which is not given the frame above, so its text is not
  // captured and `out` is returned empty. Only the plain doctor run below reports what it printed.
  if (doctor.subcommand() != nullptr) return {run_command(globals, doctor), ""};
  auto input = read_args<DoctorInput>(doctor);
  EXPECT_TRUE(input);
  return {run_doctor(frame, *input), out.text()};
}

// Each case would also fail at opening, since the folder has no store, but with another error. The
// exact kind and message therefore show that the input check came first.
TEST(DoctorCommand, RefusalsComeBeforeAnythingIsOpened) {
  ProjectFolder folder;  // no `.kiv`: any open would fail otherwise
  struct Case {
    std::vector<std::string_view> args;
    std::string_view message;
  };
  // The caps 0 and 1073741825 lie just outside the accepted range at either end. The parser lets
  // both through, so the refusal is the handler's.
  const Case cases[] = {
      {{"--database-only", "repair", "expire-claim", "--id", testing::kUlid, "--expected-revision", "1",
        "--reason", "r"},
       "--database-only cannot be combined with a repair"},
      {{"--max-bytes", "0"}, "doctor artifact read cap must be 1..1073741824 bytes"},
      {{"--max-bytes", "1073741825"}, "doctor artifact read cap must be 1..1073741824 bytes"},
  };
  for (const auto& c : cases) {
    DoctorRun run = run_doctor_line(folder.project(), false, c.args);
    // The line itself was read without a usage error; the refusal sits in the inner status.
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(run.outcome->error().text, c.message);
    EXPECT_EQ(run.out, "");
  }
}

TEST(DoctorCommand, DatabaseOnlyPrintsTheCheckOfTheGivenFile) {
  ProjectFolder folder;
  folder.create_store();
  DoctorRun text = run_doctor_line(folder.project(), false, {"--database-only"});
  ASSERT_TRUE(text.outcome.has_value() && text.outcome->has_value());
  // The schema number is spelled out, so this text has to follow when the schema of a newly
  // created store changes.
  EXPECT_TRUE(
      text.out.starts_with("Database only\nSchema: 8\nIntegrity: ok\nForeign-key violations: 0\nStore: "))
      << text.out;
  // The store's size and its largest tables, largest first.
  const auto report = store::opening::open_for_doctor(folder.database());
  // This second report is taken after the run above, and the expected text is built from it. The
  // comparison holds because neither opening changes the size of the store.
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_GT(report->store_bytes, 0u);
  // Guards the indexing below, which reads entries 0 to 4 and so relies on the list holding five
  // tables.
  ASSERT_EQ(report->largest_tables.size(), store::opening::kLargestTables);
  for (size_t i = 1; i < report->largest_tables.size(); ++i)
    EXPECT_GE(report->largest_tables[i - 1].bytes, report->largest_tables[i].bytes);
  // Matching the end of the output also shows that no schema issue and no foreign-key error
  // follows, because those lines would come after the store line.
  EXPECT_TRUE(text.out.ends_with(
      fmt::format("Store: {} bytes; largest tables: {} {}, ", report->store_bytes,
                  report->largest_tables[0].name, report->largest_tables[0].bytes) +
      fmt::format(
          "{} {}, {} {}, {} {}, {} {}\n", report->largest_tables[1].name, report->largest_tables[1].bytes,
          report->largest_tables[2].name, report->largest_tables[2].bytes, report->largest_tables[3].name,
          report->largest_tables[3].bytes, report->largest_tables[4].name, report->largest_tables[4].bytes)))
      << text.out;

  // --database names the file; the project argument is not needed for it.
  DoctorRun json =
      run_doctor_line("/nonexistent", true, {"--database", folder.database().string(), "--database-only"});
  // Success with a project path that does not exist shows that the database-only run never
  // resolves the project once a file is named.
  ASSERT_TRUE(json.outcome.has_value() && json.outcome->has_value());
  EXPECT_TRUE(json.out.starts_with("{\n  \"ok\": true,\n  \"application_id\": ")) << json.out;
  // An unset error is left out of the record and not written as null.
  EXPECT_EQ(json.out.find("foreign_key_check_error"), std::string::npos);
}

TEST(DoctorCommand, ARepairNeedsTheCurrentRevisionAndPrintsItsReceipt) {
  ProjectFolder folder;
  folder.make_project("work_items:\n  W-1: {title: One, status: ready, acceptance: [It works]}\n");
  std::string session_id;
  {
    // The handle lives only in this block, so it is released before the doctor and the repairs
    // open the same file.
    auto store = store::opening::open_for_write(folder.database());
    ASSERT_TRUE(store) << store.error().display();
    auto project = runtime::facade::open_project_by_id(*store, folder.project_id());
    ASSERT_TRUE(project);
    auto started = runtime::facade::start_session(
        *project, folder.revision(),
        {.agent_id = "agent", .provider = "p", .model = "m", .work = std::string("W-1")});
    ASSERT_TRUE(started) << started.error().display();
    session_id = started->session.id;
  }
  // Read after the session has started, so that it includes whatever that write did to the
  // revision; the stale and current inputs below are both derived from it.
  const uint64_t revision = folder.revision();

  // A live session is only information, with the repair that would close it.
  DoctorRun diagnosis = run_doctor_line(folder.project(), false, {});
  // Findings alone do not fail the command: run_doctor returns an error only when the database
  // part of the report is not ok.
  ASSERT_TRUE(diagnosis.outcome.has_value() && diagnosis.outcome->has_value()) << diagnosis.out;
  EXPECT_NE(diagnosis.out.find("[info] active_session session:" + session_id), std::string::npos)
      << diagnosis.out;
  EXPECT_NE(diagnosis.out.find("  Repair candidate: {\"kind\":\"interrupt_session\",\"session_id\":\"" +
                               session_id + "\"}\n"),
            std::string::npos)
      << diagnosis.out;

  // One captured output serves both repairs below. The refused one must leave it empty, or the
  // receipt could not be parsed as a single JSON document.
  const GlobalOptions globals{.project = folder.project(), .json = true};
  CapturedOutput out;
  Frame frame{globals, out};
  // One revision behind the store. Opening for a repair does not compare revisions, so the
  // conflict has to come from the handler.
  const RepairInput stale{.id = session_id, .expected_revision = revision - 1, .reason = "gone"};
  auto refused = run_repair(
      frame, stale,
      runtime::operations::handler_of<runtime::operations::Operation::DoctorRepairInterruptSession>);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RevisionConflict);
  // A refused repair neither moves the revision nor prints, because run_repair writes its output
  // only after the handler has succeeded.
  EXPECT_EQ(folder.revision(), revision);
  EXPECT_EQ(out.text(), "");

  // The revision read before the refusal is still the right one to expect, as the refusal wrote
  // nothing.
  const RepairInput current{.id = session_id, .expected_revision = revision, .reason = "gone"};
  auto applied = run_repair(
      frame, current,
      runtime::operations::handler_of<runtime::operations::Operation::DoctorRepairInterruptSession>);
  ASSERT_TRUE(applied) << applied.error().display();
  // The repair takes exactly one revision, and the receipt must name the new one, not the one that
  // was expected.
  EXPECT_EQ(folder.revision(), revision + 1);
  auto receipt = core::json::parse(out.text());
  ASSERT_TRUE(receipt) << out.text();
  EXPECT_EQ((*receipt)["repair_applied"], true);
  EXPECT_EQ((*receipt)["read_only"], false);
  // The repair runs no diagnosis afterwards, so its receipt says that other problems were not
  // looked at.
  EXPECT_EQ((*receipt)["remaining_problems_evaluated"], false);
  EXPECT_EQ((*receipt)["project_revision"], revision + 1);
  EXPECT_EQ((*receipt)["receipt"]["action"]["kind"], "interrupt_session");
  EXPECT_EQ((*receipt)["receipt"]["event"]["event_type"], "session.interrupted");
}

TEST(DoctorText, FindingsRepairCandidatesAndAMissingRevision) {
  // The project revision is left unset on purpose, to be printed as "unavailable".
  runtime::doctor::DoctorReport report;
  report.database_ok = true;
  report.database.store_bytes = 12288;
  report.database.largest_tables = {{"events", 8192}, {"work_items", 4096}};
  report.sources_checked = 2;
  report.findings.push_back(
      {.code = "expired_claim",
       .severity = "warning",
       .object_kind = "claim",
       .object_id = "C1",
       .message = "Lease elapsed.",
       .repair = runtime::doctor::RepairAction{runtime::doctor::RepairAction::ExpireClaim{"C1"}}});
  // Carries no repair, so no "Repair candidate" line may follow it in the text.
  report.findings.push_back({.code = "orphan_artifact",
                             .severity = "info",
                             .object_kind = "artifact",
                             .object_id = "a/b",
                             .message = "M"});
  // Pins the whole layout: counts, store size, then the findings in the order they were added,
  // each repair candidate indented under its own finding, and the closing statement last.
  EXPECT_EQ(render_doctor_text(report),
            "Doctor (read only)\nDatabase intact: true\nProject revision: unavailable\nSources checked: 2\n"
            "Artifacts checked: 0\nFindings: 2\nStore: 12288 bytes; largest tables: events 8192, work_items "
            "4096\n"
            "[warning] expired_claim claim:C1 \u2014 Lease elapsed.\n"
            "  Repair candidate: {\"kind\":\"expire_claim\",\"claim_id\":\"C1\"}\n"
            "[info] orphan_artifact artifact:a/b \u2014 M\n"
            "No repair was applied. Select one named repair with --expected-revision and --reason when "
            "appropriate.\n");

  // A run that removed what killed commands left says so in its heading.
  const runtime::doctor::DoctorFinding removed_folder{.code = "abandoned_copy_removed",
                                                      .severity = "info",
                                                      .object_kind = "temporary_folder",
                                                      .object_id = "/tmp/kiv-copy-1",
                                                      .message = "Removed."};
  runtime::doctor::DoctorFinding removed_staging = removed_folder;
  removed_staging.code = "abandoned_staging_removed";
  // Replaces the findings of the shared report and returns the first line of its text. The other
  // members keep their values, which the last check of this test relies on.
  const auto heading = [&](std::vector<runtime::doctor::DoctorFinding> findings) {
    report.findings = std::move(findings);
    const std::string text = render_doctor_text(report);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_EQ(heading({removed_folder}),
            "Doctor (removed 1 abandoned temporary folder that killed commands left; read only otherwise)");
  // Findings are counted by code, so two folders and one staging give "2 ... folders and 1 ...
  // staging", each with its own plural.
  EXPECT_EQ(
      heading({removed_folder, removed_folder, removed_staging}),
      "Doctor (removed 2 abandoned temporary folders and 1 abandoned restore staging that killed commands "
      "left; read only otherwise)");
  EXPECT_EQ(heading({removed_staging, removed_staging}),
            "Doctor (removed 2 abandoned restore stagings that killed commands left; read only otherwise)");
  runtime::doctor::DoctorFinding removed_rollback = removed_folder;
  removed_rollback.code = "abandoned_rollback_removed";
  // The parts are joined in the renderer's fixed order, folders, stagings, rollback copies, and a
  // kind with a count of zero is left out. Two rollback findings also check the irregular plural
  // "copies".
  EXPECT_EQ(
      heading({removed_staging, removed_rollback, removed_rollback}),
      "Doctor (removed 1 abandoned restore staging and 2 abandoned rollback copies that killed commands "
      "left; read only otherwise)");

  report.findings.clear();
  report.project_revision = 4;
  // With no findings the closing statement follows the store line directly. The two checked
  // sources and the table sizes are still those set at the start of the test.
  EXPECT_TRUE(
      render_doctor_text(report).ends_with("Project revision: 4\nSources checked: 2\nArtifacts checked: "
                                           "0\nFindings: 0\nStore: 12288 bytes; largest tables: events 8192, "
                                           "work_items 4096\nNo repair was applied. Select one named "
                                           "repair with --expected-revision and --reason when "
                                           "appropriate.\n"));
}

TEST(DoctorText, DatabaseIssuesAndAnUnavailableForeignKeyCheck) {
  // The list of largest tables stays empty, so the store line must end after the byte count,
  // without the "largest tables" part.
  store::opening::DatabaseReport report;
  report.schema_version = 6;
  report.integrity = {"row 1 missing", "page 2"};
  report.foreign_key_violations = 3;
  report.schema_issues = {"table x differs"};
  report.foreign_key_check_error = "busy";
  // Several integrity messages share one line, separated by commas. Schema issues come after the
  // store line, and the foreign-key check's own error comes last, beside the violation count and
  // not in place of it.
  EXPECT_EQ(render_database_text(report),
            "Database only\nSchema: 6\nIntegrity: row 1 missing, page 2\nForeign-key violations: 3\n"
            "Store: 0 bytes\nSchema issue: table x differs\nForeign-key check unavailable: busy\n");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::doctor
// clang-format on
