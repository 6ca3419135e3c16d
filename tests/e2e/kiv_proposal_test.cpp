// The proposal commands through the built `kiv`: create, show, list and
// review, and a submit on a source that changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kiv_runs.hpp"

namespace proposal_e2e {
namespace {

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// A field-update proposal made, read back and reviewed through the program;
// refused lines print nothing on stdout.
TEST(KivProposal, CreateShowListAndReviewThroughTheProgram) {
  // The ASSERT ends the test when setup has already failed, since the revision numbers below build
  // on that first read.
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  // The revision before any proposal exists. The steps below pass n, n + 1 and so on as the
  // expected revision, so adding, removing or moving a recorded step shifts the numbers after it.
  uint64_t n = p.revision();
  auto rev = [](uint64_t r) { return std::to_string(r); };

  const ProcessRun none = p.run({"proposal", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "Revision: " + rev(n) + "\n");

  const std::vector<std::string> create = {"proposal", "create", "--kind",   "work",
                                           "--target", "A-1",    "--intent", "Point at the report"};
  // Copies the shared arguments, so `create` stays reusable for the patch file further down. It
  // reads n by reference, and both calls happen while n still holds its first value.
  auto create_with = [&](const std::string& patch) {
    std::vector<std::string> line = create;
    line.insert(line.end(), {"--patch", patch, "--expected-revision", rev(n)});
    return p.run(line);
  };
  // 64 KiB is 65536 bytes, so 65537 is one byte too many. Spaces alone are not JSON either, yet
  // the answer is about size. The refusal leaves the revision alone: the next create passes the
  // same n and succeeds.
  const ProcessRun oversized = create_with(std::string(65537, ' '));
  EXPECT_EQ(oversized.exit, 1);
  EXPECT_EQ(oversized.out, "");
  EXPECT_EQ(oversized.err, "InvalidInput: invalid input: proposal patch exceeds 64 KiB\n");

  const ProcessRun created = create_with("{\"next_action\":\"Review the report\"}");
  ASSERT_EQ(created.exit, 0) << created.err;
  // member_line gives the value as printed, quotes included, while nested_text gives the bare
  // text. Expected values have to be written to match.
  EXPECT_EQ(member_line(created.out, "code"), "\"proposal_recorded\"");
  EXPECT_EQ(member_line(created.out, "ok"), "true");
  EXPECT_EQ(member_line(created.out, "write_outcome"), "\"not_requested\"");
  EXPECT_EQ(nested_text(created.out, "proposal", "status"), "draft");
  const std::string id = nested_text(created.out, "proposal", "id");
  // A member that is not there reads as the 8-character "<absent>", so the length check keeps that
  // word from being passed on as an ID.
  ASSERT_EQ(id.size(), 26u) << created.out;

  // The expected revision is the current one, which leaves the draft status as the reason for the
  // refusal.
  const ProcessRun early = p.run({"proposal", "approve", id, "--actor", "alice", "--reason", "Looks right",
                                  "--expected-revision", rev(n + 1)});
  EXPECT_EQ(early.exit, 1);
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.err, "InvalidTransition: invalid transition: cannot Approve a Draft proposal\n");

  const ProcessRun shown = p.run({"proposal", "show", id});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(member_line(shown.out, "patch_included"), "false");
  EXPECT_EQ(member_line(shown.out, "apply_attempt"), "null");
  // The match includes line breaks and indentation, so it also proves that next_action is the sole
  // entry. Without --full the answer names the fields a patch touches but not their new values.
  EXPECT_NE(shown.out.find("\n    \"fields\": [\n      \"next_action\"\n    ],\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("Review the report"), std::string::npos) << shown.out;

  const ProcessRun full = p.run({"proposal", "show", id, "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(member_line(full.out, "patch_included"), "true");
  EXPECT_NE(full.out.find("\"next_action\": \"Review the report\""), std::string::npos) << full.out;

  const ProcessRun listed = p.run({"proposal", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  // Compared whole: one line for the proposal, then the revision. It is still n + 1, so the
  // refused approve recorded nothing.
  EXPECT_EQ(listed.out, id + " draft Point at the report\nRevision: " + rev(n + 1) + "\n");

  // A relative patch file is the project root's, wherever the command starts.
  write_file(p.project.root() / "notes" / "patch.json", "{\"summary\":\"Do one well\"}");
  std::vector<std::string> from_file = create;
  from_file.insert(from_file.end(), {"--patch-file", "notes/patch.json", "--expected-revision", rev(n + 1)});
  const ProcessRun filed = p.run(from_file);
  ASSERT_EQ(filed.exit, 0) << filed.err;
  const std::string second = nested_text(filed.out, "proposal", "id");
  ASSERT_EQ(second.size(), 26u) << filed.out;
  // A draft can be rejected without a submit, unlike approve, which was refused above. This takes
  // the revision from n + 2 to n + 3.
  const ProcessRun rejected = p.run({"proposal", "reject", second, "--actor", "alice", "--reason", "Not now",
                                     "--expected-revision", rev(n + 2)});
  ASSERT_EQ(rejected.exit, 0) << rejected.err;
  EXPECT_EQ(nested_text(rejected.out, "proposal", "status"), "rejected");
  // Counts the second create and its reject. If n began at 5, the revision is now 8 and n becomes
  // 7, so n + 1 is again the current revision for the submit below.
  n += 2;
  const ProcessRun too_many = p.run({"proposal", "list", "--limit", "101"});
  EXPECT_EQ(too_many.exit, 1);
  EXPECT_EQ(too_many.err, "InvalidInput: invalid input: proposal limit must be 1..100\n");

  // The order matters, because approve is refused on a draft and needs the submit before it. Each
  // step passes the revision that the step before it left.
  for (const auto& [step, status, revision] :
       {std::tuple{"submit", "ready", n + 1}, std::tuple{"approve", "approved", n + 2}}) {
    const ProcessRun reviewed = p.run({"proposal", step, id, "--actor", "alice", "--reason", "Looks right",
                                       "--expected-revision", rev(revision)});
    ASSERT_EQ(reviewed.exit, 0) << step << ": " << reviewed.err;
    EXPECT_EQ(nested_text(reviewed.out, "proposal", "status"), status);
    EXPECT_EQ(member_line(reviewed.out, "project_revision"), rev(revision + 1));
    EXPECT_NE(nested_text(reviewed.out, "source_check", "fingerprint"), "<absent>") << reviewed.out;
  }

  // Apply writes the ledger; a recover then answers the finished application as it stands.
  const ProcessRun applied = p.run({"proposal", "apply", id, "--actor", "alice", "--reason", "Write it",
                                    "--expected-revision", rev(n + 3)});
  ASSERT_EQ(applied.exit, 0) << applied.err;
  EXPECT_EQ(nested_text(applied.out, "proposal", "status"), "applied") << applied.out;
  EXPECT_EQ(nested_text(applied.out, "event", "event_type"), "proposal.applied");
  EXPECT_EQ(member_line(applied.out, "write_outcome"), "\"applied\"");
  EXPECT_EQ(member_line(applied.out, "source_write_performed"), "true");
  EXPECT_TRUE(member_line(applied.out, "recovery_directory").starts_with("\".kiv/mutations/"));
  std::ifstream ledger(p.project.root() / "work.yaml", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Reading the file itself shows that the write reached the disk, whatever the
  // answer claims.
  const std::string written((std::istreambuf_iterator<char>(ledger)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("Review the report"), std::string::npos) << written;
  // Read back instead of computed, so the test does not depend on how many revisions an apply
  // takes.
  const uint64_t finished = p.revision();
  const ProcessRun recovered = p.run({"proposal", "recover", id, "--actor", "alice", "--reason", "Again",
                                      "--expected-revision", rev(finished)});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(member_line(recovered.out, "ok"), "true");
  EXPECT_EQ(member_line(recovered.out, "write_outcome"), "\"completed\"");
  EXPECT_EQ(member_line(recovered.out, "source_write_performed"), "false");
  EXPECT_EQ(nested_text(recovered.out, "proposal", "status"), "applied");
  EXPECT_EQ(nested_text(recovered.out, "event", "event_type"), "proposal.applied");
  // The same directory as the apply named: recover answers from that application and starts no new
  // one. The unchanged revision below shows that it recorded nothing.
  EXPECT_EQ(member_line(recovered.out, "recovery_directory"), member_line(applied.out, "recovery_directory"));
  EXPECT_EQ(p.revision(), finished);
}

// A submit whose source changed after the proposal was made is recorded as a
// conflict: the answer is printed whole, then the program fails with its error.
TEST(KivProposal, SubmitOnAChangedSourcePrintsTheConflictThenFails) {
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  const ProcessRun created =
      p.run({"proposal", "create", "--kind", "work", "--target", "A-1", "--intent", "Point at the report",
             "--patch", "{\"next_action\":\"Review the report\"}", "--expected-revision",
             std::to_string(p.revision())});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string id = nested_text(created.out, "proposal", "id");
  ASSERT_EQ(id.size(), 26u) << created.out;

  // A YAML comment changes the bytes but not the data, so the conflict comes from the bytes alone.
  // The temporary stream closes at the end of the statement, which puts the edit on disk before
  // the next run.
  std::ofstream(p.project.root() / "work.yaml", std::ios::app) << "# edited by hand\n";
  // Taken after the edit, so the submit passes a current revision and fails on the source, not on
  // an outdated expected revision.
  const uint64_t revision = p.revision();
  const ProcessRun submitted = p.run({"proposal", "submit", id, "--actor", "alice", "--reason", "Ship it",
                                      "--expected-revision", std::to_string(revision)});
  EXPECT_EQ(submitted.exit, 1);
  EXPECT_EQ(member_line(submitted.out, "ok"), "false") << submitted.out;
  EXPECT_EQ(member_line(submitted.out, "source_check"), "null");
  EXPECT_EQ(nested_text(submitted.out, "proposal", "status"), "conflict");
  // Although it fails, the submit uses up one revision, because the conflict is recorded on the
  // proposal.
  EXPECT_EQ(member_line(submitted.out, "project_revision"), std::to_string(revision + 1));
  // The read before the submit indexed the edit, so the bound bytes are no longer the source's.
  EXPECT_EQ(member_line(submitted.out, "code"), "\"SourceConflict\"");
  // The same sentence is expected in the JSON on stdout and, after the error code, on stderr.
  const std::string refusal =
      "source fingerprint conflict: proposal source bytes changed; create a new proposal from current facts";
  EXPECT_NE(submitted.out.find("\"message\": \"" + refusal + "\""), std::string::npos) << submitted.out;
  EXPECT_EQ(submitted.err, "SourceConflict: " + refusal + "\n");
}

}  // namespace

}  // namespace proposal_e2e
