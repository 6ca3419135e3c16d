#include "core/completion/acceptance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/json/reader.hpp"
#include "core/testing/completion_records.hpp"
#include "core/testing/json.hpp"
#include "core/ulid.hpp"

namespace kiv::core::completion {
namespace {

using namespace kiv::core::testing;

const std::string kCriteriaText =
    "source acceptance must be nonempty, unambiguous criteria before work can complete";

TEST(AcceptanceCriteria, NonemptyDistinctNonBlank) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(completion::validate_acceptance_criteria(V{"a", "A"}));
  for (const V& bad : {V{}, V{"a", " \t"}, V{"a", "a"}}) {
    auto s = completion::validate_acceptance_criteria(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::EvidenceMissing);
    EXPECT_EQ(s.error().text, kCriteriaText);
  }
}

CompletionInput request() {
  CompletionInput in;
  in.version = 1;
  in.source_sha = kSha40;
  in.acceptance = {{"builds", {"E-1"}}, {"tests pass", {"E-2", "E-1"}}};
  return in;
}
const std::vector<std::string> kItemCriteria{"builds", "tests pass"};

TEST(CompletionRequest, StepsInOrder) {
  EXPECT_TRUE(completion::validate_completion_evidence(request(), kItemCriteria));
  const std::string header =
      "invalid input: completion requires version 1, a full source SHA and at least "
      "locally_verified evidence";
  const std::string mapping =
      "required evidence missing: completion must map every source acceptance criterion "
      "exactly once to nonempty evidence references";
  const std::string refs = "invalid input: completion requires 1..100 bounded evidence references";
  struct Case {
    std::function<void(CompletionInput&)> change;
    std::vector<std::string> criteria;
    std::string message;  // empty: passes
  };
  std::string upper = kSha40;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {[&](CompletionInput& in) { in.source_sha = upper; }, kItemCriteria, ""},
      {[](CompletionInput& in) { in.source_sha.pop_back(); }, kItemCriteria, header},
      {[](CompletionInput& in) { in.source_sha += "0"; }, kItemCriteria, header},
      {[](CompletionInput& in) { in.source_sha[3] = 'g'; }, kItemCriteria, header},
      {[](CompletionInput& in) { in.version = 2; }, kItemCriteria, header},
      {[](CompletionInput& in) { in.minimum_level = EvidenceLevel::Implemented; }, kItemCriteria, header},
      {[](CompletionInput& in) { in.minimum_level = EvidenceLevel::Unknown; }, kItemCriteria, header},
      // The item's own criteria are judged before the request's mapping.
      {[](CompletionInput& in) { in.acceptance.clear(); },
       {"a", "a"},
       "required evidence missing: " + kCriteriaText},
      {[](CompletionInput& in) {
         in.acceptance.push_back({"builds", {"E-3"}});
       },
       kItemCriteria, mapping},
      {[](CompletionInput& in) {
         in.acceptance.push_back({"extra", {"E-3"}});
       },
       kItemCriteria, mapping},
      {[](CompletionInput& in) { in.acceptance.pop_back(); }, kItemCriteria, mapping},
      {[](CompletionInput& in) { in.acceptance[0].evidence.clear(); }, kItemCriteria, mapping},
      {[](CompletionInput& in) { in.acceptance[0].evidence = {"  "}; }, kItemCriteria, refs},
      {[](CompletionInput& in) { in.required_evidence = {std::string(4096, 'r')}; }, kItemCriteria, ""},
      {[](CompletionInput& in) { in.required_evidence = {std::string(4097, 'r')}; }, kItemCriteria, refs},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CompletionInput in = request();
    cases[i].change(in);
    auto s = completion::validate_completion_evidence(in, cases[i].criteria);
    if (cases[i].message.empty())
      EXPECT_TRUE(s) << i << ": " << s.error().display();
    else
      EXPECT_EQ(s ? std::string("passed") : s.error().display(), cases[i].message) << i;
  }
}

TEST(CompletionRequest, ReferenceCountIsOfDistinctReferences) {
  auto with_refs = [](size_t n, bool repeat) {
    CompletionInput in = request();
    in.required_evidence.clear();
    for (size_t i = 0; i < n; ++i) in.required_evidence.push_back("R-" + std::to_string(i));
    if (repeat) in.required_evidence.back() = in.required_evidence.front();
    return in;
  };
  // E-1 and E-2 come from the criteria.
  EXPECT_TRUE(completion::validate_completion_evidence(with_refs(98, false), kItemCriteria));
  auto over = completion::validate_completion_evidence(with_refs(99, false), kItemCriteria);
  EXPECT_EQ(over.error().display(), "invalid input: completion requires 1..100 bounded evidence references");
  EXPECT_TRUE(completion::validate_completion_evidence(with_refs(99, true), kItemCriteria));
  auto refs = completion::collect_evidence_refs(request());
  EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.end()), (std::vector<std::string>{"E-1", "E-2"}));
}

TEST(AcceptanceMapping, Rules) {
  EXPECT_TRUE(completion::check_acceptance_mapping(valid_binding()));
  const std::string distinct =
      "required evidence missing: completion needs 1..100 distinct bound evidence records";
  // Each fault names the criterion or evidence, and what the completion asked of it.
  const std::string refs =
      "required evidence missing: acceptance mapping references missing or repeated evidence; criterion "
      "\"builds\" names ";
  auto level = [](const std::string& id, std::string_view is, std::string_view at, std::string_view asks,
                  std::string_view want) {
    return fmt::format(
        "required evidence missing: evidence does not meet the bound level or source SHA; evidence {} is {} "
        "at source SHA {}, and the completion asks for {} or above at source SHA {}: record evidence of that "
        "source SHA and level (kiv evidence add) and map it instead",
        id, is, at, asks, want);
  };
  struct Case {
    std::function<void(CompletionBinding&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](CompletionBinding& b) { b.minimum_level = EvidenceLevel::Implemented; },
       "invalid input: invalid completion binding version, SHA or minimum level"},
      {[](CompletionBinding& b) { b.evidence[1].id = kEvidenceA; }, distinct},
      {[](CompletionBinding& b) { b.evidence.clear(); }, distinct},
      {[](CompletionBinding& b) {
         b.evidence.clear();
         for (int i = 0; i < 101; ++i)
           b.evidence.push_back(bound_evidence(ulid::generate(i), EvidenceLevel::Released, "r"));
       },
       distinct},
      {[](CompletionBinding& b) { b.acceptance.clear(); }, "required evidence missing: " + kCriteriaText},
      {[](CompletionBinding& b) { b.acceptance[0].evidence = {"01ARZ3NDEKTSV4RRFFQ69G5FA9"}; },
       refs + "evidence 01ARZ3NDEKTSV4RRFFQ69G5FA9, which the completion does not bind"},
      {[](CompletionBinding& b) {
         b.acceptance[0].evidence = {kEvidenceA, kEvidenceA};
       },
       refs + "evidence " + kEvidenceA + " twice"},
      {[](CompletionBinding& b) { b.acceptance[0].evidence.clear(); }, refs + "no evidence"},
      {[](CompletionBinding& b) { b.acceptance[1].evidence = {kEvidenceA}; }, ""},
      {[](CompletionBinding& b) { b.minimum_level = EvidenceLevel::RealEnvironmentValidated; },
       level(kEvidenceB, "locally_verified", kSha40, "real_environment_validated", kSha40)},
      {[](CompletionBinding& b) { b.evidence[0].level = EvidenceLevel::Unknown; },
       level(kEvidenceA, "unknown", kSha40, "locally_verified", kSha40)},
      {[](CompletionBinding& b) { b.evidence[0].source_sha = std::nullopt; },
       level(kEvidenceA, "release_candidate", "none", "locally_verified", kSha40)},
      {[](CompletionBinding& b) {
         for (char& c : *b.evidence[0].source_sha) c = static_cast<char>(std::toupper(c));
       },
       ""},
      {[](CompletionBinding& b) {
         b.source_sha = kSha40 + std::string(24, 'a');
         for (auto& e : b.evidence) e.source_sha = kSha40;
       },
       level(kEvidenceA, "release_candidate", kSha40, "locally_verified", kSha40 + std::string(24, 'a'))},
      {[](CompletionBinding& b) {
         b.evidence[1].scope.clear();
         b.evidence[1].command = " ";
       },
       "required evidence missing: evidence " + kEvidenceB + " lacks scope, command"},
      // The id is named in its canonical 26-character form, however the binding spelled it.
      {[](CompletionBinding& b) {
         for (char& c : b.evidence[1].id) c = static_cast<char>(std::tolower(c));
         for (char& c : b.acceptance[1].evidence[0]) c = static_cast<char>(std::tolower(c));
         b.evidence[1].verified_at = std::nullopt;
       },
       "required evidence missing: evidence " + kEvidenceB + " lacks verified_at"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CompletionBinding b = valid_binding();
    cases[i].change(b);
    auto s = completion::check_acceptance_mapping(b);
    if (cases[i].message.empty())
      EXPECT_TRUE(s) << i << ": " << s.error().display();
    else
      EXPECT_EQ(s ? std::string("passed") : s.error().display(), cases[i].message) << i;
  }
}

using core::testing::j;

TEST(CompletionPatch, AppendsLocatorsAndLowestLevel) {
  auto patch = completion::build_completion_patch(
      j(R"({"evidence":["old",{"path":"reports/build.json"},{"locator":"x"}],"verification":{"by":"ci"}})"),
      valid_binding());
  ASSERT_TRUE(patch);
  EXPECT_EQ(json::compact(*patch),
            R"({"evidence":["old",{"path":"reports/build.json"},{"locator":"x"},"reports/test.json"],)"
            R"("status":"completed","verification":{"by":"ci","evidence_level":"locally_verified"}})");

  auto from_null =
      completion::build_completion_patch(j(R"({"evidence":null,"evidence_level":null})"), valid_binding());
  ASSERT_TRUE(from_null);
  EXPECT_EQ(json::compact(*from_null),
            R"({"evidence":["reports/build.json","reports/test.json"],"evidence_level":"locally_verified",)"
            R"("status":"completed","verification":{"evidence_level":"locally_verified"}})");

  // A path in another letter case is another path; one locator bound twice is added once.
  CompletionBinding same = valid_binding();
  same.evidence[1].locator = "reports/build.json";
  auto once = completion::build_completion_patch(j(R"({"evidence":[{"path":"REPORTS/build.json"}]})"), same);
  EXPECT_EQ(json::compact((*once)["evidence"]), R"([{"path":"REPORTS/build.json"},"reports/build.json"])");

  EXPECT_EQ(completion::build_completion_patch(j(R"({"evidence":"x"})"), valid_binding()).error().display(),
            "mutation unsupported: source evidence is not an appendable list");
  EXPECT_EQ(
      completion::build_completion_patch(j(R"({"verification":[]})"), valid_binding()).error().display(),
      "mutation unsupported: source verification metadata is not a mapping");
  CompletionBinding bad = valid_binding();
  bad.version = 2;
  EXPECT_FALSE(completion::build_completion_patch(j("{}"), bad));
}

}  // namespace
}  // namespace kiv::core::completion
