#include "core/catalog.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace kiv::core {
namespace {

Json j(std::string_view t) {
  return *json::parse(t);
}
constexpr const char* kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(DecisionAdoptionForm, SupersedesMayBeLeftOutOnlyByName) {
  const std::string version =
      std::string(R"({"source_id":")") + kA + R"(","external_key":"d","source_fingerprint":"f"})";
  const std::string actor = R"({"host":"h","subject":"s","origin":"human"})";
  const std::string object = R"({"version":1,"request_key":"r","actor":)" + actor +
                             R"(,"reason":"x","candidate":)" + version + R"(,"content_fingerprint":"c")";
  auto a = codec::read<DecisionAdoption>(j(object + "}"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->supersedes);
  EXPECT_EQ(*codec::read<DecisionAdoption>(j(object + R"(,"supersedes":null})")), *a);
  auto b = codec::read<DecisionAdoption>(j(object + R"(,"supersedes":)" + version + "}"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->supersedes, a->candidate);
  EXPECT_EQ(*codec::read<DecisionAdoption>(codec::to_json(*b)), *b);

  const std::string positions = R"([1,"r",["h","s","human"],"x",)" + version;
  EXPECT_TRUE(codec::read<DecisionAdoption>(j(positions + R"(,null,"c"])")));
  EXPECT_EQ(codec::read<DecisionAdoption>(j(positions + R"(,null])")).error().display(),
            "invalid length 6, expected struct DecisionAdoption with 7 elements");
  EXPECT_EQ(
      codec::read<DocumentVersion>(j(R"({"source_id":"nope","external_key":"d","source_fingerprint":"f"})"))
          .error()
          .display(),
      "invalid length");
  EXPECT_EQ(codec::read<mutation::HostActor>(j(R"(["h","s"])")).error().display(),
            "invalid length 2, expected struct HostActor with 3 elements");
}

}  // namespace
}  // namespace kiv::core
