/*
 * Checks the codecs that projected records pass through and the order of steps in
 * decode_projected_payload. The first three tests give small JSON values to the enum, record and
 * list readers. The last runs one decoder under a passing and a refusing review, so the kind of
 * error shows which step stopped the payload.
 */
#include "store/projection/projected_payload.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/ledger.hpp"
#include "store/workstream/workstream.hpp"

namespace kiv::store::projection {
namespace {

using core::Json;

TEST(FieldCodecs, EnumerationsTakeOnlyTheirExactWords) {
  namespace codec = core::codec;
  EXPECT_EQ(*codec::read_enum<core::WorkStatus>(Json("in_progress")), core::WorkStatus::InProgress);
  EXPECT_FALSE(codec::read_enum<core::WorkStatus>(Json("In_Progress")));
  // Pins draft to the value 0, which is also what a value-initialised WorkStatus holds.
  EXPECT_EQ(static_cast<int>(*codec::read_enum<core::WorkStatus>(Json("draft"))), 0);
  EXPECT_EQ(*codec::read_enum<DecisionStatus>(Json("superseded")), DecisionStatus::Superseded);
  EXPECT_EQ(*codec::read_enum<ProposalStatus>(Json("conflict")), ProposalStatus::Conflict);
  EXPECT_EQ(*codec::read_enum<core::workstream::WorkstreamState>(Json("archived")),
            core::workstream::WorkstreamState::Archived);
  auto bad = codec::read_enum<ProposalStatus>(Json("Draft"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
  EXPECT_NE(bad.error().text.find("unknown variant"), std::string::npos) << bad.error().text;
}

TEST(FieldCodecs, SourceRefIgnoresExtraKeysWorkstreamRefusesThem) {
  // The optional-looking keys are explicit nulls here; the last test's valid payload leaves them
  // out and is read as well.
  Json ref = Json::parse(
      R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"a.yaml","source_revision":2,"source_fingerprint":"f","pointer":null,"start_line":null,"end_line":null,"section_fingerprint":null,"extra":true})");
  auto read_ref = core::codec::read<core::SourceRef>(ref);
  ASSERT_TRUE(read_ref) << read_ref.error().text;
  EXPECT_EQ(read_ref->source_revision, 2u);

  auto ws = core::codec::read_text<core::workstream::Workstream>(
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_id":"P","external_key":"k","title":"t","state":"active","authority_version":1,"goal_keys":[],"acceptance_contracts":[],"extra":1})");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, core::ErrorKind::Json);
  // The message must name the extra key, which rules out a refusal for some other reason, such as
  // a missing field.
  EXPECT_NE(ws.error().text.find("unknown field `extra`"), std::string::npos) << ws.error().text;
}

TEST(FieldCodecs, OwnershipEntryAndStoredTextLists) {
  // The workstream id is given first but comes last in the text: the expected keys are in
  // alphabetical order, not in field order.
  EXPECT_EQ(
      core::json::compact(core::codec::to_json(WorkstreamOwnership{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "P", "W"})),
      R"({"project_id":"P","work_item_id":"W","workstream_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  auto ok = read_json_texts({"[1]", "{}"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // One good text before the broken one does not help: the call gives an error, not a list of one
  // value.
  auto bad = read_json_texts({"[1]", "{", "also not read"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Json);
}

TEST(FieldCodecs, ProjectedPayloadIsReviewedBeforeItIsDecoded) {
  std::function<core::Result<core::SourceRef>(const Json&)> decode = [](const Json& v) {
    return core::codec::read<core::SourceRef>(v);
  };
  ProjectionReviewCheck passes = [](const Json&) -> core::Status { return {}; };
  // This refusal has its own kind and text, so the checks on `refused` show that both are replaced
  // by the fixed projection message.
  ProjectionReviewCheck stale = [](const Json&) -> core::Status {
    return core::fail(
        core::Error::rule_violation("content review must cover every current finding exactly once"));
  };
  const std::string valid =
      R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"a","source_revision":1,"source_fingerprint":"f"})";

  auto refused = decode_projected_payload<core::SourceRef>(valid, stale, decode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(refused.error().text, kUnreviewedProjectionMessage);

  // The text parses and the review passes, so only the demand for an object can refuse it.
  auto array = decode_projected_payload<core::SourceRef>(std::string_view("[1]"), passes, decode);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, core::ErrorKind::Json);

  // The refusing review is used on purpose: had it run before the parse, the kind would be
  // ContextIncomplete.
  auto not_json = decode_projected_payload<core::SourceRef>(std::string_view("{"), stale, decode);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, core::ErrorKind::Json);  // parsing comes first

  // An object that passes the review but lacks fields gets as far as `decode`, whose failure must
  // also come out as Json.
  auto wrong =
      decode_projected_payload<core::SourceRef>(std::string_view(R"({"locator":"a"})"), passes, decode);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::Json);

  // The same text was refused above under `stale`, so the review alone decides between the two
  // results.
  EXPECT_TRUE(decode_projected_payload<core::SourceRef>(valid, passes, decode));
}

}  // namespace
}  // namespace kiv::store::projection
