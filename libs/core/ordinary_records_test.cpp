#include "core/ordinary_records.hpp"

#include <gtest/gtest.h>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::ordinary {
namespace {

using core::testing::j;

const char* kPolicy =
    R"({"version":1,"policy_id":"p","authorized_by":"Ann","authorized_at":5,"reason":"r","work_items":["W-1"]})";

TEST(OrdinaryForms, StrictPolicyAndArtifact) {
  auto p = codec::read<OrdinaryWorkPolicy>(j(kPolicy));
  ASSERT_TRUE(p);
  EXPECT_EQ(codec::to_text(*p), kPolicy);
  Json extra = j(kPolicy);
  extra["note"] = "x";
  EXPECT_EQ(codec::read<OrdinaryWorkPolicy>(extra).error().display(),
            "unknown field `note`, expected one of `version`, `policy_id`, `authorized_by`, `authorized_at`, "
            "`reason`, `work_items`");
  Json missing = j(kPolicy);
  missing.erase("authorized_at");
  EXPECT_EQ(codec::read<OrdinaryWorkPolicy>(missing).error().display(), "missing field `authorized_at`");
  Json v = j(kPolicy);
  v["version"] = 1.0;
  EXPECT_FALSE(codec::read<OrdinaryWorkPolicy>(v));
  v["version"] = -1;
  EXPECT_FALSE(codec::read<OrdinaryWorkPolicy>(v));
  EXPECT_EQ(codec::read<OrdinaryArtifact>(j(R"(["a"])")).error().display(),
            "invalid length 1, expected struct OrdinaryArtifact with 2 elements");
  EXPECT_TRUE(codec::read<OrdinaryArtifact>(j(R"(["a","b"])")));
  EXPECT_FALSE(codec::read<std::vector<OrdinaryArtifact>>(j(R"({"locator":"a","sha256":"b"})")));
}

TEST(OrdinaryForms, KindAndRoundTrip) {
  EXPECT_FALSE(codec::read<OrdinaryCompletionKind>(j(R"("BUSINESS_CHECK")")));
  EXPECT_EQ(*codec::read<OrdinaryCompletionKind>(j(R"({"business_check":null})")),
            OrdinaryCompletionKind::BusinessCheck);
  std::string text =
      std::string(R"({"version":1,"request_key":"k","policy":)") + kPolicy +
      R"(,"policy_fingerprint":"f","kind":"business_check",)"
      R"("actor":{"host":"h","subject":"s","origin":"ai_accepted"},"basis":"b","confirmed_at":6,)"
      R"("acceptance":["c"],"artifacts":[{"locator":"l","sha256":"d"}]})";
  auto c = codec::read<OrdinaryCompletion>(j(text));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->actor.origin, core::HostEditOrigin::AiAccepted);
  EXPECT_EQ(*codec::read<OrdinaryCompletion>(codec::to_json(*c)), *c);
}

TEST(OrdinaryForms, CompletionArrayNestsEitherForm) {
  const std::string policy_array = R"([1,"p","Ann",5,"r",["W-1"]])";
  const std::string tail = R"("b",6,["c"],[["l","d"],{"locator":"m","sha256":"e"}])";
  auto nested_arrays = codec::read<OrdinaryCompletion>(
      j(R"([1,"k",)" + policy_array + R"(,"f","user_confirmation",["h","s","human"],)" + tail + "]"));
  ASSERT_TRUE(nested_arrays) << nested_arrays.error().display();
  auto nested_objects = codec::read<OrdinaryCompletion>(
      j(std::string(R"([1,"k",)") + kPolicy +
        R"(,"f",{"user_confirmation":null},{"host":"h","subject":"s","origin":"human"},)" + tail + "]"));
  ASSERT_TRUE(nested_objects) << nested_objects.error().display();
  EXPECT_EQ(*nested_arrays, *nested_objects);
  ASSERT_EQ(nested_arrays->artifacts.size(), 2u);

  EXPECT_EQ(codec::read<OrdinaryCompletion>(
                j(R"([1,"k",)" + policy_array + R"(,"f","user_confirmation",["h","s","human"],"b",6,["c"]])"))
                .error()
                .display(),
            "invalid length 9, expected struct OrdinaryCompletion with 10 elements");
  EXPECT_FALSE(codec::read<OrdinaryCompletion>(
      j(R"([1,"k",)" + policy_array + R"(,"f","user_confirmation",["h","s","human"],)" + tail + ",1]")));
  EXPECT_FALSE(codec::read<OrdinaryWorkPolicy>(j(R"([4294967296,"p","Ann",5,"r",["W-1"]])")));
  EXPECT_FALSE(codec::read<OrdinaryWorkPolicy>(j(R"([1,"p","Ann",5,"r","W-1"])")));
}

TEST(HostActorForm, StrictThreeFields) {
  EXPECT_EQ(codec::read<core::HostActor>(j(R"(["h","s"])")).error().display(),
            "invalid length 2, expected struct HostActor with 3 elements");
  EXPECT_EQ(
      codec::read<core::HostActor>(j(R"({"host":"h","subject":"s","origin":"Human"})")).error().display(),
      "unknown variant `Human`, expected one of `human`, `ai_accepted`, `delegated_agent`");
  EXPECT_FALSE(codec::read<core::HostActor>(j(R"({"host":"h","subject":"s","origin":"human","x":1})")));
  EXPECT_EQ(json::compact(codec::to_json(core::HostActor{"h", "s", core::HostEditOrigin::DelegatedAgent})),
            R"({"host":"h","origin":"delegated_agent","subject":"s"})");
}

TEST(ScopeForm, KindWords) {
  auto s = codec::read<Scope>(j(R"({"type":"work_item","value":"W-1"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, ScopeKind::WorkItem);
  EXPECT_EQ(codec::read<Scope>(j(R"({"type":"folder","value":"x"})")).error().display(),
            "unknown variant `folder`, expected one of `project`, `path`, `tag`, `work_item`, `agent`");
}

}  // namespace
}  // namespace kiv::core::ordinary

namespace kiv::core::ordinary {
namespace {

// Every member of a completion is required, lists included; the first absent field in declared order is
// named.
TEST(OrdinaryForms, CompletionNamesItsFirstMissingField) {
  const Json complete =
      j(std::string(R"({"version":1,"request_key":"k","policy":)") + kPolicy +
        R"(,"policy_fingerprint":"f","kind":"user_confirmation",)"
        R"("actor":{"host":"h","subject":"s","origin":"human"},"basis":"b","confirmed_at":6,)"
        R"("acceptance":[],"artifacts":[]})");
  ASSERT_TRUE(codec::read<OrdinaryCompletion>(complete));
  struct Case {
    std::vector<std::string> dropped;
    std::string expected;
  } cases[] = {
      {{"artifacts"}, "missing field `artifacts`"},
      {{"acceptance"}, "missing field `acceptance`"},
      {{"artifacts", "basis"}, "missing field `basis`"},
      {{"artifacts", "version"}, "missing field `version`"},
  };
  for (const Case& c : cases) {
    Json value = complete;
    for (const std::string& key : c.dropped) value.erase(key);
    EXPECT_EQ(codec::read<OrdinaryCompletion>(value).error().display(), c.expected) << value.dump();
  }
  Json extra = complete;
  extra["note"] = "x";
  EXPECT_EQ(codec::read<OrdinaryCompletion>(extra).error().display(),
            "unknown field `note`, expected one of `version`, `request_key`, `policy`, `policy_fingerprint`, "
            "`kind`, `actor`, `basis`, `confirmed_at`, `acceptance`, `artifacts`");
  EXPECT_EQ(codec::read<OrdinaryWorkPolicy>(j(R"([1,"p","Ann",5,"r"])")).error().display(),
            "invalid length 5, expected struct OrdinaryWorkPolicy with 6 elements");
  EXPECT_EQ(*codec::read<OrdinaryWorkPolicy>(j(R"([1,"p","Ann",5,"r",["W-1"]])")),
            *codec::read<OrdinaryWorkPolicy>(j(kPolicy)));
  EXPECT_EQ(codec::to_text(OrdinaryCompletionKind::UserConfirmation), R"("user_confirmation")");
  EXPECT_EQ(codec::to_text(OrdinaryCompletionKind::BusinessCheck), R"("business_check")");
}

}  // namespace
}  // namespace kiv::core::ordinary
