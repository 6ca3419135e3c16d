#include "store/projection/record_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kiv::store::projection {
namespace {

TEST(RecordText, OnlyTheTopLevelProvenanceMayDiffer) {
  constexpr std::string_view kStored =
      R"({"external_key":"W-1","id":"A","revision":3,"source_ref":{"source_revision":4},"title":"One"})";
  struct Case {
    std::string_view fresh;
    bool same;
  };
  const Case cases[] = {
      {R"({"external_key":"W-1","id":"A","revision":3,"source_ref":{"source_revision":5},"title":"One"})",
       true},
      {R"({"external_key":"W-1","id":"A","revision":9,"source_ref":null,"title":"One"})", true},
      {R"({"external_key":"W-1","id":"A","title":"One"})", true},
      {R"({"external_key":"W-1","id":"A","revision":3,"source_ref":{"source_revision":4},"title":"Two"})",
       false},
      // A member more or less, or in another order.
      {R"({"external_key":"W-1","id":"A","revision":3,"title":"One","x":1})", false},
      {R"({"external_key":"W-1","revision":3,"title":"One"})", false},
      {R"({"id":"A","external_key":"W-1","revision":3,"title":"One"})", false},
      // Provenance is the top level's alone: a nested member of that name is content.
      {R"({"external_key":"W-1","id":"A","title":{"revision":1}})", false},
      // A key spelled with an escape is another key's bytes.
      {R"({"external_key":"W-1","id":"A","\u0072evision":3,"title":"One"})", false},
      // Strings holding brackets, quotes and commas are passed over as strings.
      {R"({"external_key":"W-1","id":"A","title":"One"},"x":1})", false},
      {"", false},
      {"[]", false},
      {R"({"external_key":"W-1")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_apart_from_provenance(kStored, c.fresh), c.same) << c.fresh;

  constexpr std::string_view kNested =
      R"({"acceptance":["a,\"b\"]","{c}"],"completion":{"x":[1,{"y":"]"}]},"revision":1,"source_ref":{"p":"}"}})";
  EXPECT_TRUE(same_apart_from_provenance(
      kNested, R"({"acceptance":["a,\"b\"]","{c}"],"completion":{"x":[1,{"y":"]"}]},"revision":2})"));
  EXPECT_FALSE(same_apart_from_provenance(
      kNested, R"({"acceptance":["a,\"b\"]","{c}"],"completion":{"x":[1,{"y":"["}]},"revision":1})"));
  EXPECT_TRUE(same_apart_from_provenance("{}", R"({"revision":1})"));
}

}  // namespace
}  // namespace kiv::store::projection
