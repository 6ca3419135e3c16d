#include "core/ordinary/ordinary_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::ordinary {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
const Clock kClock = fixed_clock(kNow);
const std::string kPolicyMessage =
    "invalid input: ordinary policy needs version 1, explicit authorization, reason and exact work scope";
const std::string kCompletionMessage =
    "rule violation: ordinary completion requires the scoped policy, actual actor, current criteria, basis, "
    "time "
    "and required artifacts";
const std::vector<std::string> kCriteria{"invoice sent", "customer confirmed"};

OrdinaryWorkPolicy policy() {
  return OrdinaryWorkPolicy{1, "pol-1", "Ann Lee", kNow - 1000, "ops tasks", {"W-1", "W-2"}};
}

std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("W-" + std::to_string(i));
  return out;
}

std::string outcome(const Status& s) {
  return s ? std::string() : s.error().display();
}

TEST(OrdinaryPolicy, Rules) {
  struct Case {
    std::function<void(OrdinaryWorkPolicy&)> change;
    std::string message;
  };
  const std::string criteria =
      "required evidence missing: source acceptance must be nonempty, unambiguous "
      "criteria before work can complete";
  const Case cases[] = {
      {[](OrdinaryWorkPolicy&) {}, ""},
      {[](OrdinaryWorkPolicy& p) { p.work_items = keys(1000); }, ""},
      {[](OrdinaryWorkPolicy& p) { p.work_items = keys(1001); }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.version = 2; }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.work_items.clear(); }, criteria},
      {[](OrdinaryWorkPolicy& p) {
         p.work_items = {"W-1", "W-1"};
       },
       criteria},
      {[](OrdinaryWorkPolicy& p) { p.authorized_at = 0; }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.authorized_at = kNow + 60000; }, ""},
      {[](OrdinaryWorkPolicy& p) { p.authorized_at = kNow + 60001; }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.authorized_at = INT64_MAX; }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.reason = " "; }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.policy_id = std::string(4097, 'p'); }, kPolicyMessage},
      {[](OrdinaryWorkPolicy& p) { p.reason = "postgres://admin:hunter2@db.internal/prod"; },
       "rule violation"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    OrdinaryWorkPolicy p = policy();
    cases[i].change(p);
    std::string got = outcome(ordinary::validate_ordinary_work_policy(p, kClock));
    if (cases[i].message == "rule violation")
      EXPECT_EQ(got.rfind("rule violation: sensitive content", 0), 0u) << got;
    else
      EXPECT_EQ(got, cases[i].message) << i;
  }
  // A clock at the bottom of the range must not wrap the distance into the past.
  OrdinaryWorkPolicy late = policy();
  late.authorized_at = INT64_MAX;
  EXPECT_EQ(outcome(ordinary::validate_ordinary_work_policy(late, fixed_clock(INT64_MIN))), kPolicyMessage);
}

TEST(OrdinaryPolicy, FromSourceOptions) {
  Json policy_json = codec::to_json(policy());
  auto read = [](const Json& config) { return ordinary::ordinary_work_policy_from_options(config, kClock); };
  EXPECT_FALSE(*read(Json::object()));
  EXPECT_FALSE(*read(Json{{"adapter_options", Json::object()}}));
  EXPECT_FALSE(*read(Json{{"adapter_options", "text"}}));
  EXPECT_FALSE(*read(Json::array()));
  auto got = read(Json{{"adapter_options", {{"ordinary_work_policy", policy_json}}}});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, policy());
  auto null_policy = read(Json{{"adapter_options", {{"ordinary_work_policy", nullptr}}}});
  ASSERT_FALSE(null_policy);
  EXPECT_EQ(null_policy.error().kind, ErrorKind::Json);
  EXPECT_EQ(null_policy.error().display(), "invalid type: unit value, expected struct OrdinaryWorkPolicy");
  Json v2 = policy_json;
  v2["version"] = 2;
  EXPECT_EQ(read(Json{{"adapter_options", {{"ordinary_work_policy", v2}}}}).error().display(),
            kPolicyMessage);
}

TEST(OrdinaryPolicy, FingerprintIsOverFieldOrderText) {
  OrdinaryWorkPolicy p = policy();
  p.reason = "tab\there";
  std::string text =
      "{\"version\":1,\"policy_id\":\"pol-1\",\"authorized_by\":\"Ann Lee\",\"authorized_at\":" +
      std::to_string(kNow - 1000) + ",\"reason\":\"tab\\there\",\"work_items\":[\"W-1\",\"W-2\"]}";
  EXPECT_EQ(*ordinary::ordinary_policy_fingerprint(p, kClock), hash::sha256_hex(text));
  p.version = 0;
  EXPECT_EQ(ordinary::ordinary_policy_fingerprint(p, kClock).error().display(), kPolicyMessage);
}

OrdinaryCompletion completion() {
  OrdinaryCompletion c;
  c.version = 1;
  c.request_key = "req-1";
  c.policy = policy();
  c.policy_fingerprint = *ordinary::ordinary_policy_fingerprint(c.policy, kClock);
  c.kind = OrdinaryCompletionKind::UserConfirmation;
  c.actor = core::HostActor{"desk", "ann", core::HostEditOrigin::Human};
  c.basis = "confirmed by phone";
  c.confirmed_at = kNow;
  c.acceptance = kCriteria;
  return c;
}

OrdinaryArtifact artifact() {
  return OrdinaryArtifact{"files/receipt.pdf", std::string(64, 'A')};
}

TEST(OrdinaryCompletionRules, Table) {
  struct Case {
    std::function<void(OrdinaryCompletion&)> change;
    std::string message;
  };
  auto business = [](OrdinaryCompletion& c) {
    c.kind = OrdinaryCompletionKind::BusinessCheck;
    c.actor.origin = core::HostEditOrigin::AiAccepted;
    c.artifacts = {artifact()};
  };
  std::string upper_fp = completion().policy_fingerprint;
  for (char& ch : upper_fp) ch = static_cast<char>(std::toupper(ch));
  const Case cases[] = {
      {[](OrdinaryCompletion&) {}, ""},
      {[](OrdinaryCompletion& c) { c.actor.origin = core::HostEditOrigin::AiAccepted; }, kCompletionMessage},
      {business, ""},
      {[&](OrdinaryCompletion& c) {
         business(c);
         c.artifacts.clear();
       },
       kCompletionMessage},
      {[&](OrdinaryCompletion& c) {
         business(c);
         c.artifacts.assign(32, artifact());
       },
       ""},
      {[&](OrdinaryCompletion& c) {
         business(c);
         c.artifacts.assign(33, artifact());
       },
       kCompletionMessage},
      {[&](OrdinaryCompletion& c) {
         business(c);
         c.artifacts[0].sha256.pop_back();
       },
       kCompletionMessage},
      {[&](OrdinaryCompletion& c) {
         business(c);
         c.artifacts[0].sha256 = "sha256:" + std::string(64, 'a');
       },
       kCompletionMessage},
      {[&](OrdinaryCompletion& c) { c.policy_fingerprint = upper_fp; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.policy.work_items = {"W-2"}; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.confirmed_at = c.policy.authorized_at; }, ""},
      {[](OrdinaryCompletion& c) { c.confirmed_at = c.policy.authorized_at - 1; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.confirmed_at = kNow + 60001; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) {
         c.acceptance = {kCriteria[1], kCriteria[0]};
       },
       kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.request_key = std::string(512, 'k'); }, ""},
      {[](OrdinaryCompletion& c) { c.request_key = std::string(513, 'k'); }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.basis = "\n"; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.version = 2; }, kCompletionMessage},
      {[](OrdinaryCompletion& c) { c.actor.subject = "a\tb"; },
       "invalid input: host and subject require bounded provenance identifiers"},
      {[](OrdinaryCompletion& c) {
         c.actor.host = std::string(100, 'h');
         c.actor.subject = std::string(156, ' ');
       },
       "invalid input: combined host and subject must fit the 256-byte actor receipt limit"},
      {[](OrdinaryCompletion& c) { c.policy.reason = ""; }, kPolicyMessage},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    OrdinaryCompletion c = completion();
    cases[i].change(c);
    EXPECT_EQ(outcome(ordinary::validate_ordinary_completion(c, "W-1", kCriteria, kClock)), cases[i].message)
        << i;
  }
  EXPECT_EQ(
      outcome(ordinary::validate_ordinary_completion(completion(), "W-1", {}, kClock)),
      "required evidence missing: source acceptance must be nonempty, unambiguous criteria before work can "
      "complete");
}

TEST(OrdinaryCompletionRules, SecretsAreScreenedFirst) {
  OrdinaryCompletion c = completion();
  c.version = 9;
  c.basis = "password=hunter2";
  auto s = ordinary::validate_ordinary_completion(c, "W-1", kCriteria, kClock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::RuleViolation);
  EXPECT_NE(s.error().text.find("category=labelled_value"), std::string::npos);
}

TEST(OrdinaryCompletionRules, ClockFailurePropagates) {
  Clock broken = []() -> Result<int64_t> { return fail(Error::invalid_input("clock is before the epoch")); };
  EXPECT_EQ(outcome(ordinary::validate_ordinary_work_policy(policy(), broken)),
            "invalid input: clock is before the epoch");
}

}  // namespace
}  // namespace kiv::core::ordinary
