/*
 * Routes whole command lines into their argument records and compares the values that arrive,
 * without running a handler. The first test covers the artifact, decision and evidence trees and
 * their default limits; the second covers the document, batch and host lines.
 */
#include "kiv/record/record_commands.hpp"

#include <gtest/gtest.h>

#include "kiv/mutation/batch_command.hpp"
#include "kiv/mutation/document_command.hpp"
#include "kiv/mutation/host_command.hpp"
#include "kiv/record/artifact_handlers.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli::inline record {
namespace {

using namespace cli::testing::line_reading;

TEST(RecordCommands, ByteLimitsDefaultPerCommand) {
  const auto a =
      routed_record<artifact_args::Add>({"artifact", "add", "f.bin", "--type", "t", "--mime", "m",
                                         "--source-event", kLowerUlid, "--expected-revision", "1"});
  EXPECT_EQ(a.path, "f.bin");
  EXPECT_EQ(a.artifact_type, "t");
  EXPECT_EQ(a.mime, "m");
  // The line gives the ULID in lower case and the record holds kUlid, so later steps see one
  // spelling.
  EXPECT_EQ(a.source_event, kUlid);
  // 64 * 1024 * 1024. Written as a number rather than through the constant, so that changing the
  // default fails the test.
  EXPECT_EQ(a.max_bytes, 67108864u);
  EXPECT_EQ(a.expected_revision, 1u);

  EXPECT_EQ(routed_record<artifact_args::Cat>({"artifact", "cat", kUlid}).max_bytes, 65536u);
  EXPECT_EQ(routed_record<artifact_args::Show>({"artifact", "show", kLowerUlid}).id, kUlid);

  // An id that is no ULID must pass, since a decision can be named by its key.
  const auto d = routed_record<DecisionShowArgs>({"decision", "show", "not-a-ulid"});
  EXPECT_EQ(d.id, "not-a-ulid");
  EXPECT_FALSE(d.full);
  EXPECT_EQ(d.max_bytes, 65536u);

  const auto e = routed_record<evidence_args::Show>({"evidence", "show", "E-1"});
  EXPECT_EQ(e.id, "E-1");
  EXPECT_FALSE(e.content);
  // Unset, which is different from an empty text.
  EXPECT_FALSE(e.source_sha);
  EXPECT_EQ(e.max_bytes, 65536u);
  const auto evidence_add =
      routed_record<evidence_args::Add>({"evidence", "add", "--input", "e.json", "--expected-revision", "2"});
  EXPECT_EQ(evidence_add.input, "e.json");
  EXPECT_EQ(evidence_add.expected_revision, 2u);
}

TEST(RequestCommands, ChangeStatusRecoverAndHostSave) {
  // Both trees read into the same records, so one loop holds them to the same behaviour.
  for (std::string_view tree : {"document", "batch"}) {
    const auto c = routed_record<ChangeArgs>({tree, "change", "--input", "f"});
    EXPECT_EQ(c.input, "f");
    EXPECT_FALSE(c.accept);
    // Neither may be set when left out; a revision that defaulted to 0 would look like one the
    // caller had named.
    EXPECT_FALSE(c.expected_preview || c.expected_revision);

    const auto accept =
        routed_record<ChangeArgs>({tree, "change", "--input", "f", "--accept", "--expected-preview", "p",
                                   "--expected-revision", "18446744073709551615"});
    EXPECT_TRUE(accept.accept);
    // The largest uint64_t must arrive exactly, which a signed or floating-point step on the way
    // would spoil.
    EXPECT_EQ(accept.expected_revision, UINT64_MAX);
    const auto recover =
        routed_record<RequestRecoverArgs>({tree, "recover", "--key", "k", "--expected-revision", "7"});
    EXPECT_EQ(recover.expected_revision, 7u);
  }
  const auto s = routed_record<HostSaveArgs>({"host", "save", "--input", "f", "--expected-revision", "2"});
  EXPECT_EQ(s.input, "f");
  EXPECT_EQ(s.expected_revision, 2u);
  // A host save line may name a revision and no preview.
  EXPECT_FALSE(s.expected_preview);
  EXPECT_EQ(routed_record<HostPreviewArgs>({"host", "preview", "--input", "f"}).input, "f");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::record
// clang-format on
