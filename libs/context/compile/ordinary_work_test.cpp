#include "context/compile/ordinary_work.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::context::compile {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;

using core::testing::j;

core::Json config_with_policy(core::Json policy) {
  core::Json config = j(R"({"adapter_options":{}})");
  config["adapter_options"]["ordinary_work_policy"] = std::move(policy);
  return config;
}

core::Json policy_json(int version = 1) {
  core::Json policy = j(R"({"policy_id":"ops-1","authorized_by":"Dana","authorized_at":1700000000000,
                            "reason":"Invoices are checked by finance","work_items":["W-1","W-2"]})");
  policy["version"] = version;
  return policy;
}

core::WorkItem work(std::string key) {
  core::WorkItem item;
  item.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  item.meta.external_key = std::move(key);
  item.meta.revision = 4;
  return item;
}

core::OrdinaryCompletion completion_with_two_artifacts() {
  core::OrdinaryCompletion c;
  c.version = 1;
  c.request_key = "req-1";
  c.policy = *core::codec::read<core::OrdinaryWorkPolicy>(policy_json());
  c.policy_fingerprint = "f";
  c.kind = core::OrdinaryCompletionKind::BusinessCheck;
  c.actor = {.host = "claude", .subject = "dana", .origin = core::HostEditOrigin::Human};
  c.basis = "checked";
  c.confirmed_at = 1'700'000'000'500;
  c.acceptance = {"paid"};
  c.artifacts = {{.locator = "a.pdf", .sha256 = std::string(64, 'a')},
                 {.locator = "b.pdf", .sha256 = std::string(64, 'b')}};
  return c;
}

TEST(OrdinaryWorkChunk, ListedItemShowsPolicyFingerprintAndRecordedCompletion) {
  auto chunk = ordinary_work_chunk(config_with_policy(policy_json()), work("W-1"), core::fixed_clock(kNow));
  ASSERT_TRUE(chunk) << chunk.error().text;
  ASSERT_TRUE(*chunk);
  const budget::ContextChunk& c = **chunk;
  EXPECT_EQ(c.key, "ordinary-work-policy");
  EXPECT_EQ(c.section, budget::ChunkSection::Metadata);
  ASSERT_EQ(c.entities.size(), 1u);
  EXPECT_EQ(c.entities[0], (budget::EntityRef{"work_item", "01ARZ3NDEKTSV4RRFFQ69G5FAV", 4}));

  const std::string policy_text =
      R"({"version":1,"policy_id":"ops-1","authorized_by":"Dana","authorized_at":1700000000000,)"
      R"("reason":"Invoices are checked by finance","work_items":["W-1","W-2"]})";
  const std::string fingerprint = core::hash::sha256_hex(policy_text);
  EXPECT_EQ(c.text,
            "Ordinary work policy (explicit source configuration): " + policy_text +
                "\nPolicy fingerprint: " + fingerprint +
                "\nOnly a protected ordinary confirmation may record user approval or a business check; it "
                "is never engineering verification. An Agent cannot change this policy through a work "
                "edit. Recorded source confirmation: null");
  EXPECT_EQ(fingerprint.size(), 64u);
}

TEST(OrdinaryWorkChunk, RecordedCompletionIsWrittenWholeInFieldOrder) {
  core::WorkItem item = work("W-2");
  item.ordinary_completion = completion_with_two_artifacts();
  auto text = ordinary_completion_json(item.ordinary_completion);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(R"({"version":1,"request_key":"req-1","policy":{"version":1,)", 0), 0u) << *text;
  EXPECT_NE(
      text->find(R"("kind":"business_check","actor":{"host":"claude","subject":"dana","origin":"human"})"),
      std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("artifacts":[{"locator":"a.pdf","sha256":")" + std::string(64, 'a') +
                       R"("},{"locator":"b.pdf","sha256":")"),
            std::string::npos)
      << *text;
  auto chunk = ordinary_work_chunk(config_with_policy(policy_json()), item, core::fixed_clock(kNow));
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_TRUE((*chunk)->text.ends_with("Recorded source confirmation: " + *text));
}

TEST(OrdinaryWorkChunk, NoChunkOrAFailure) {
  const core::Clock clock = core::fixed_clock(kNow);
  // Unlisted (also by letter case only) or no policy at all: no chunk.
  for (const auto& [config, key] : std::vector<std::pair<core::Json, std::string>>{
           {config_with_policy(policy_json()), "W-3"},
           {config_with_policy(policy_json()), "w-1"},
           {j(R"({"adapter_options":{}})"), "W-1"},
           {j("{}"), "W-1"},
       }) {
    auto chunk = ordinary_work_chunk(config, work(key), clock);
    ASSERT_TRUE(chunk) << chunk.error().text;
    EXPECT_FALSE(*chunk) << key;
  }
  // A policy of version 2 fails even for work it does not list; a malformed one is a Json error.
  auto invalid = ordinary_work_chunk(config_with_policy(policy_json(2)), work("W-3"), clock);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_NE(invalid.error().text.find(
                "ordinary policy needs version 1, explicit authorization, reason and exact work scope"),
            std::string::npos);
  auto malformed = ordinary_work_chunk(config_with_policy(j(R"({"version":1})")), work("W-1"), clock);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, core::ErrorKind::Json);
}

}  // namespace
}  // namespace kiv::context::compile
