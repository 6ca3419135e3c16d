#include "core/workstream/workstream_records.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace kiv::core::workstream {
namespace {

Json j(std::string_view t) {
  return *json::parse(t);
}
constexpr const char* kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(WorkstreamMoveForm, FieldsAndBounds) {
  std::string base = std::string(R"({"work_item_id":"w","from":")") + kA + R"(","to":")" + kA + R"(")";
  EXPECT_TRUE(
      codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":18446744073709551615})")));
  EXPECT_EQ(codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":-1})")).error().display(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_FALSE(codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":1.0})")));
  EXPECT_EQ(
      codec::read<WorkstreamMove>(j(base + R"(,"expected_ownership_revision":1,"x":0})")).error().display(),
      "unknown field `x`, expected one of `work_item_id`, `from`, `to`, `expected_ownership_revision`");
  EXPECT_EQ(codec::read<WorkstreamMove>(j(std::string(R"(["w",")") + kA + R"(",")" + kA + R"("])"))
                .error()
                .display(),
            "invalid length 3, expected struct WorkstreamMove with 4 elements");
  EXPECT_FALSE(
      codec::read<WorkstreamMove>(j(R"(["w","01ARZ3NDEKTSV4RRFFQ69G5FA",")" + std::string(kA) + R"(",1])")));
  EXPECT_EQ(codec::read<std::vector<WorkstreamMove>>(j("{}")).error().display(),
            "invalid type: map, expected a sequence");
}

TEST(SessionWorkstreamForm, OptionalMembers) {
  auto s = codec::read<SessionWorkstream>(j(R"({"project_id":"p","session_id":"s","workstream_id":null})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->workstream_id);
  EXPECT_FALSE(s->authority_version);
  EXPECT_EQ(codec::read<SessionWorkstream>(j(R"({"project_id":"p"})")).error().display(),
            "missing field `session_id`");
  EXPECT_FALSE(codec::read<SessionWorkstream>(j(R"({"project_id":"p","session_id":"s","seventh":1})")));
  EXPECT_EQ(codec::read<SessionWorkstream>(j(R"(["p","s",null,null,null])")).error().display(),
            "invalid length 5, expected struct SessionWorkstream with 6 elements");
}

TEST(WorkstreamForm, StateNamesAndDuplicateKeys) {
  std::string text = std::string(R"({"id":")") + kA +
                     R"(","project_id":"p","external_key":"k","title":"T","state":"paused",)"
                     R"("authority_version":1,"goal_keys":[],"acceptance_contracts":[]})";
  auto w = codec::read_text<Workstream>(text);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, WorkstreamState::Paused);
  EXPECT_EQ(codec::to_text(*w), text);
  std::string bad = text;
  bad.replace(bad.find("paused"), 6, "Paused");
  EXPECT_EQ(codec::read_text<Workstream>(bad).error().display(),
            "unknown variant `Paused`, expected one of `active`, `paused`, `archived`");
  std::string dup = text.substr(0, text.size() - 1) + R"(,"title":"U"})";
  EXPECT_NE(codec::read_text<Workstream>(dup).error().display().find("duplicate field `title`"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv::core::workstream
