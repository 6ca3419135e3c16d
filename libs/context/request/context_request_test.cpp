/*
 * Pins which requests are valid and the exact JSON of requests, baselines and scopes. Whole texts
 * are compared, so a renamed key, a changed default or an extra null shows up as a failure. The
 * validity cases each edit a default request, which the first test proves valid, so a refusal
 * comes from the edit alone.
 */
#include "context/request/context_request.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::context::request {
namespace {

TEST(ContextRequest, DefaultIsValidAndWritesItsFixedForm) {
  ContextRequest r = default_context_request();
  EXPECT_TRUE(validate_context_request(r));
  EXPECT_EQ(core::json::compact(core::codec::to_json(r)),
            R"({"agent_id":null,"branch_id":null,"delta_baseline":{"kind":"auto"},"goal_keys":[],)"
            R"("intent":"work","paths":null,"session_id":null,"source_sha":null,"tags":null,)"
            R"("token_budget":5000,"work_item_key":null})");
  // The text above has no detached key because false is omitted; once set, the key must appear.
  r.detached = true;
  // An empty list is a present value and is written as [], while absent paths are written as null.
  r.paths = std::vector<std::string>{};
  EXPECT_EQ(core::codec::to_json(r)["detached"], true);
  EXPECT_EQ(core::json::compact(core::codec::to_json(r)["paths"]), "[]");
}

TEST(ContextRequest, ValidityTable) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, so the rows need no wrapper
    // type.
    void (*edit)(ContextRequest&);
    bool valid;
  };
  const Case cases[] = {
      {"budget 0", [](ContextRequest& r) { r.token_budget = 0; }, false},
      {"budget 1", [](ContextRequest& r) { r.token_budget = 1; }, true},
      {"budget 100000", [](ContextRequest& r) { r.token_budget = 100000; }, true},
      {"budget 100001", [](ContextRequest& r) { r.token_budget = 100001; }, false},
      {"blank intent", [](ContextRequest& r) { r.intent = "   "; }, false},
      {"empty work key", [](ContextRequest& r) { r.work_item_key = ""; }, false},
      {"blank agent", [](ContextRequest& r) { r.agent_id = "\t"; }, false},
      {"blank goal key",
       [](ContextRequest& r) {
         r.goal_keys = {"G-1", "  "};
       },
       false},
      {"empty path", [](ContextRequest& r) { r.paths = std::vector<std::string>{""}; }, false},
      {"blank tag", [](ContextRequest& r) { r.tags = std::vector<std::string>{" "}; }, false},
      {"blank source sha is not checked", [](ContextRequest& r) { r.source_sha = " "; }, true},
  };
  for (const auto& c : cases) {
    // A fresh request for each row keeps one edit from leaking into the next.
    ContextRequest r = default_context_request();
    c.edit(r);
    EXPECT_EQ(validate_context_request(r), c.valid) << c.name;
    auto status = check_context_request(r);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    // The error may be read only when the status holds one.
    if (!status) {
      EXPECT_EQ(status.error().display(),
                "invalid input: context needs nonblank request fields and a 1..100000 token budget");
    }
  }
}

TEST(ContextRequest, BaselineFormsRoundTrip) {
  // Revision 0 is present, so it must be written and not taken for an unset one.
  EXPECT_EQ(core::json::compact(core::codec::to_json(DeltaBaseline::at_revision(0))),
            R"({"kind":"revision","revision":0})");
  EXPECT_EQ(core::json::compact(core::codec::to_json(DeltaBaseline::branch_fork())),
            R"({"kind":"branch_fork"})");
  DeltaBaseline cp = DeltaBaseline::checkpoint("01HZX3V8K9Q2M4N6P7R8S9T0VA");
  auto back = core::codec::read<DeltaBaseline>(core::codec::to_json(cp));
  // Stops the test here on failure, before the result is dereferenced.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cp);
  // A checkpoint without its id is not a baseline.
  EXPECT_FALSE(core::codec::read_text<DeltaBaseline>(R"({"kind":"checkpoint"})"));

  ContextRequest r = default_context_request();
  r.detached = true;
  r.tags = std::vector<std::string>{"a"};
  auto request_back = core::codec::read<ContextRequest>(core::codec::to_json(r));
  ASSERT_TRUE(request_back);
  EXPECT_EQ(*request_back, r);
}

TEST(ContextRequest, WorkScopeWritesEveryKey) {
  WorkScope s;
  s.paths = std::vector<std::string>{"src/a.cpp"};
  // Unlike a baseline's payload, unset scope members are written as null.
  EXPECT_EQ(core::json::compact(core::codec::to_json(s)),
            R"({"agent_id":null,"paths":["src/a.cpp"],"project_key":null,"tags":null,"work_item_key":null})");
}

}  // namespace
}  // namespace kiv::context::request
