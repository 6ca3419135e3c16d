/*
 * Checks the summary view by comparing compact JSON text of the shaped result with that of an
 * expected one. Small builders make a prepared stage or an applied proposal, and the cases bend
 * one condition at a time from there. One test feeds results that must come back untouched; the
 * other is a table of inputs and expected outputs, covering both reductions and the conditions
 * that hold them back.
 */
#include "runtime/response_view/response_view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime::response_view {
namespace {

using core::Json;

// Gives a successful prepared result around the given `work_context`. The members beside it, such
// as `level` and `next_action`, must survive the shaping, since the comparison covers the whole
// result.
Json prepared_stage(Json work_context) {
  return Json{{"ok", true},
              {"stage", "prepared"},
              {"context", {{"level", "work"}, {"work_context", std::move(work_context)}}},
              {"next_action", "consume_context_then_start_or_resume_session"}};
}

// Holds the four members that are lifted plus `yaml`, which is not, so a lift that copied the
// whole patch would show.
Json patch() {
  return Json{{"work_action", "complete"},
              {"changes", {{"status", "completed"}}},
              {"target", {{"work", "a"}}},
              {"intent", "finish a"},
              {"yaml", "long source text"}};
}

// Holds the four members of an outcome plus a `patch` that must not reach it.
Json payload() {
  return Json{{"released_claim_ids", {"C1"}},
              {"source_revision", 3},
              {"target_revision", 4},
              {"after_fingerprint", "sha256:ab"},
              {"patch", "again"}};
}

// Builds the result of an applied proposal. A null `event` leaves the member out altogether,
// whereas a null `patch_value` still writes `"patch": null`, which is why the expected values
// below erase it.
Json applied(Json patch_value, std::string write_outcome, Json event) {
  Json result{{"ok", true},
              {"code", "proposal_recorded"},
              {"write_outcome", std::move(write_outcome)},
              {"proposal", {{"id", "P1"}, {"status", "applied"}, {"patch", std::move(patch_value)}}}};
  if (!event.is_null()) result["event"] = std::move(event);
  return result;
}

TEST(ResponseViewTest, OnlyASuccessfulResultIsShaped) {
  // Each of these must come back byte for byte, without a response_view.
  const Json unshaped[] = {
      [] {
        // Has both selections to drop, so a false `ok` is the one thing that keeps them.
        Json r = prepared_stage({{"selected_chunks", {1}}, {"selected_entities", {2}}});
        r["ok"] = false;
        return r;
      }(),
      [] {
        Json r = prepared_stage({{"selected_chunks", {1}}});
        r.erase("ok");
        return r;
      }(),
      [] {
        Json r = prepared_stage({{"selected_chunks", {1}}});
        // The number 1 is not the boolean true, so it does not count as success.
        r["ok"] = 1;
        return r;
      }(),
      [] {
        // The same check for the other reduction: patch and payload would both go if `ok` were
        // true.
        Json r = applied(patch(), "applied", {{"payload", payload()}});
        r["ok"] = false;
        return r;
      }(),
      Json::array({Json{{"ok", true}}}),
  };
  for (const Json& input : unshaped) {
    // Names the input in a failure message, since the loop shares one assertion.
    SCOPED_TRACE(core::json::compact(input));
    EXPECT_EQ(core::json::compact(shape_response_view(input)), core::json::compact(input));
  }
}

TEST(ResponseViewTest, ShapesPreparedStagesAndAppliedProposals) {
  struct Case {
    std::string name;
    Json input;
    Json expected;
  };
  // The order inside `omitted_fields` is part of the comparison: the patch is removed before the
  // payload.
  const Json summary_both = {
      {"version", 1}, {"view", "summary"}, {"omitted_fields", {"proposal.patch", "event.payload"}}};
  // What the members of `patch()` become at the top of the result: `work_action` "complete" turns
  // into `transition`, and `yaml` is gone.
  const Json lifted = {{"transition", "complete"},
                       {"changes", {{"status", "completed"}}},
                       {"target", {{"work", "a"}}},
                       {"intent", "finish a"}};
  const Case cases[] = {
      {"prepared stage drops chunks, then entities",
       prepared_stage({{"selected_chunks", {1, 2}}, {"selected_entities", {3}}, {"identity", "i"}}),
       [] {
         // The expected result keeps `identity`, which shows that only the two selections leave
         // the work context.
         Json r = prepared_stage({{"identity", "i"}});
         r["response_view"] = {
             {"version", 1},
             {"view", "summary"},
             {"omitted_fields",
              {"context.work_context.selected_chunks", "context.work_context.selected_entities"}}};
         return r;
       }()},
      {"prepared stage with entities only", prepared_stage({{"selected_entities", Json::array()}}),
       [] {
         // The input's empty `selected_entities` array still counts as a removed member. The
         // emptied `work_context` stays behind as an empty object.
         Json r = prepared_stage(Json::object());
         r["response_view"] = {{"version", 1},
                               {"view", "summary"},
                               {"omitted_fields", {"context.work_context.selected_entities"}}};
         return r;
       }()},
      {"prepared stage without a selection is left alone", prepared_stage({{"identity", "i"}}),
       prepared_stage({{"identity", "i"}})},
      {"prepared stage never lifts a proposal",
       [] {
         // Merges both shapes into one result. The stage alone picks the reduction, so the applied
         // proposal keeps its patch; with no selection to drop either, no `response_view` appears.
         Json r = prepared_stage({{"identity", "i"}});
         r.update(applied(patch(), "applied", nullptr));
         r["stage"] = "prepared";
         return r;
       }(),
       [] {
         Json r = prepared_stage({{"identity", "i"}});
         r.update(applied(patch(), "applied", nullptr));
         r["stage"] = "prepared";
         return r;
       }()},
      {"applied proposal lifts the patch and turns the payload into an outcome",
       applied(patch(), "applied", {{"id", "E1"}, {"payload", payload()}}),
       [&] {
         // Starts from a null patch and erases it, which leaves the proposal with just its `id`
         // and `status`.
         Json r = applied(nullptr, "applied", {{"id", "E1"}});
         r["proposal"].erase("patch");
         r.update(lifted);
         // Four of the payload's five members arrive here; its repeated `patch` does not.
         r["event"]["outcome"] = {{"released_claim_ids", {"C1"}},
                                  {"source_revision", 3},
                                  {"target_revision", 4},
                                  {"after_fingerprint", "sha256:ab"}};
         r["response_view"] = summary_both;
         return r;
       }()},
      {"payload lacking revisions gives null outcome members",
       applied(patch(), "applied", {{"payload", {{"released_claim_ids", Json::array()}}}}),
       [&] {
         // The input event holds nothing but a payload, so the expected one starts empty and
         // `outcome` becomes its only member. The empty claim list stays an empty array, while the
         // three members the payload lacks become null.
         Json r = applied(nullptr, "applied", Json::object());
         r["proposal"].erase("patch");
         r.update(lifted);
         r["event"]["outcome"] = {{"released_claim_ids", Json::array()},
                                  {"source_revision", nullptr},
                                  {"target_revision", nullptr},
                                  {"after_fingerprint", nullptr}};
         r["response_view"] = summary_both;
         return r;
       }()},
      {"applied proposal without an event payload still lifts the patch",
       applied(patch(), "applied", {{"id", "E1"}}),
       [&] {
         // Without a payload the event gets no `outcome`, and `omitted_fields` names the patch
         // alone.
         Json r = applied(nullptr, "applied", {{"id", "E1"}});
         r["proposal"].erase("patch");
         r.update(lifted);
         r["response_view"] = {{"version", 1}, {"view", "summary"}, {"omitted_fields", {"proposal.patch"}}};
         return r;
       }()},
      {"a patch lacking target lifts a null target",
       [] {
         Json p = patch();
         p.erase("target");
         return applied(p, "applied", nullptr);
       }(),
       [&] {
         Json r = applied(nullptr, "applied", nullptr);
         r["proposal"].erase("patch");
         r.update(lifted);
         // Replaces the "target" that `lifted` brought in: the key must be present with null, not
         // missing.
         r["target"] = nullptr;
         r["response_view"] = {{"version", 1}, {"view", "summary"}, {"omitted_fields", {"proposal.patch"}}};
         return r;
       }()},
      {"a write outcome other than applied keeps the patch",
       applied(patch(), "recorded", {{"payload", payload()}}),
       applied(patch(), "recorded", {{"payload", payload()}})},
      {"a proposal that is not applied keeps the patch",
       [] {
         // `write_outcome` still says "applied" here, so the proposal's status alone must hold the
         // lift back.
         Json r = applied(patch(), "applied", {{"payload", payload()}});
         r["proposal"]["status"] = "approved";
         return r;
       }(),
       [] {
         Json r = applied(patch(), "applied", {{"payload", payload()}});
         r["proposal"]["status"] = "approved";
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::json::compact(shape_response_view(c.input)), core::json::compact(c.expected));
  }
}

}  // namespace
}  // namespace kiv::runtime::response_view
