/*
 * Tests the work-action rules by exact result: a status table for every action, tables of requests
 * and patches, and the serialized form of the binding. Transitions come first because the builder
 * and the validator both refuse an action whose statuses disagree with that table. The builder
 * turns a request and a current status into a binding plus patch, while the validator takes a
 * binding and any patch and judges them together. Most expectations compare the full error text,
 * so they also fix which of several rules is reported.
 */
#include "core/work_action/work_action.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/completion_records.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::work_action {
namespace {

using S = WorkStatus;
using A = WorkAction;

using core::testing::j;

// Checks every action against every status, so refusals are covered as well as successes. Six
// actions times nine statuses give 54 pairs, of which the rows allow 14.
TEST(WorkActionTransitions, Table) {
  const std::array<S, 9> all{S::Draft,   S::Planned,   S::Ready,     S::Claimed, S::InProgress,
                             S::Blocked, S::Completed, S::Cancelled, S::Unknown};
  struct Row {
    A action;
    std::vector<S> from;
    S to;
  };
  // Draft and Unknown appear in no source list, so no action can leave them. Progress accepts
  // InProgress as its own source, which lets progress be recorded repeatedly without a status
  // change. Reopen leads to Planned whichever of its two sources the item had.
  const Row rows[] = {
      {A::Progress, {S::Planned, S::Ready, S::Claimed, S::InProgress}, S::InProgress},
      {A::Block, {S::InProgress}, S::Blocked},
      {A::Unblock, {S::Blocked}, S::InProgress},
      {A::Cancel, {S::Planned, S::Ready, S::Claimed, S::InProgress, S::Blocked}, S::Cancelled},
      {A::Reopen, {S::Completed, S::Cancelled}, S::Planned},
      {A::Complete, {S::InProgress}, S::Completed},
  };
  for (const auto& row : rows)
    for (S s : all) {
      auto r = work_action::resulting_status(row.action, s);
      bool allowed = std::find(row.from.begin(), row.from.end(), s) != row.from.end();
      // This must stop the test on a mismatch, because the next check dereferences the result. The
      // streamed numbers are the enum values of the failing pair, for example action and status.
      ASSERT_EQ(r.has_value(), allowed) << static_cast<int>(row.action) << "/" << static_cast<int>(s);
      if (allowed) {
        EXPECT_EQ(*r, row.to);
      }
    }
  // Messages use the capitalised display names, not the lower-case names stored in patches, so
  // "Draft" is expected here and "draft" would fail.
  EXPECT_EQ(work_action::resulting_status(A::Progress, S::Draft).error().display(),
            "invalid transition: cannot Progress work with source state Draft");
  EXPECT_EQ(work_action::resulting_status(A::Reopen, S::InProgress).error().display(),
            "invalid transition: cannot Reopen work with source state InProgress");
  EXPECT_EQ(work_action::event_type(A::Unblock), "work.unblocked");
}

// Builds a request whose reason is valid, so a failure comes from what the test changed. Pass
// std::nullopt to leave out the next action, since omitting the argument supplies "next step". The
// initialiser is positional: action, reason, next action, summary, blocker.
WorkActionRequest req(A action, std::optional<std::string> next = "next step") {
  return WorkActionRequest{action, "because", std::move(next), std::nullopt, std::nullopt};
}

TEST(BuildActionPatch, ReopenClearsBlockerAndOrdinaryCompletion) {
  WorkItem item;
  item.status = S::Completed;
  // An engaged optional is enough to make the patch clear the completion; its contents stay at
  // their defaults.
  item.ordinary_completion = core::OrdinaryCompletion{};
  auto p = work_action::build_action_patch(req(A::Reopen), item);
  ASSERT_TRUE(p);
  // The nulls are explicit clears. The blocker is cleared even though the test gave the item none,
  // whereas the completion key depends on the item carrying one. The reason "because" does not
  // appear in the patch.
  EXPECT_EQ(json::compact(p->patch),
            R"({"blocker":null,"next_action":"next step","ordinary_completion":null,"status":"planned"})");
  EXPECT_EQ(p->binding, (WorkActionBinding{A::Reopen, S::Completed, S::Planned, std::nullopt}));
  EXPECT_EQ(codec::to_text(p->binding), R"({"action":"reopen","from":"completed","to":"planned"})");
  // Reopen needs a next action, so the same completed item is refused once it is left out.
  EXPECT_EQ(work_action::build_action_patch(req(A::Reopen, std::nullopt), item).error().display(),
            "invalid input: next_action must contain 1..4096 bytes");
}

// Runs the overload that takes a bare status. Each row is one request, and its outcome string
// holds either the patch or the error.
TEST(BuildActionPatch, RequestTable) {
  const std::string reason = "invalid input: reason must contain 1..4096 bytes";
  struct Case {
    WorkActionRequest request;
    S from;
    std::string outcome;  // compact patch, or the error display
  };
  // Takes the request by value, so each row edits its own copy and the base request stays as req
  // built it.
  auto with = [](WorkActionRequest r, auto change) {
    change(r);
    return r;
  };
  // Pairs of rows sit on either side of a limit: 4096 bytes of reason pass and 4097 fail, 16384
  // bytes of summary pass and 16385 fail. Blank text gets the same message as text that is too
  // long. Complete from InProgress is a legal transition, yet the builder refuses it, because a
  // request has no member for the completion binding.
  const Case cases[] = {
      {req(A::Progress), S::InProgress, R"({"next_action":"next step","status":"in_progress"})"},
      {req(A::Progress), S::Draft, "invalid transition: cannot Progress work with source state Draft"},
      {with(req(A::Progress), [](auto& r) { r.reason = std::string(4096, 'r'); }), S::Ready,
       R"({"next_action":"next step","status":"in_progress"})"},
      // The reason is judged before the transition.
      {with(req(A::Progress), [](auto& r) { r.reason = std::string(4097, 'r'); }), S::Draft, reason},
      {with(req(A::Progress), [](auto& r) { r.reason = " \t"; }), S::Draft, reason},
      {with(req(A::Progress), [](auto& r) { r.summary = std::string(16384, 's'); }), S::Ready, ""},
      {with(req(A::Progress), [](auto& r) { r.summary = std::string(16385, 's'); }), S::Ready,
       "invalid input: summary must contain 1..16384 bytes"},
      {with(req(A::Block, std::nullopt),
            [](auto& r) {
              // The blocker is filled in so that the summary, which Block does not accept, is the
              // only fault.
              r.blocker = "waiting";
              r.summary = "s";
            }),
       S::InProgress, "invalid input: field summary is not authorized by this work action"},
      {with(req(A::Block, std::nullopt), [](auto& r) { r.blocker = "waiting"; }), S::InProgress,
       R"({"blocker":"waiting","status":"blocked"})"},
      {req(A::Block, std::nullopt), S::InProgress, "invalid input: blocker must contain 1..4096 bytes"},
      {req(A::Cancel, std::nullopt), S::Blocked, R"({"blocker":null,"status":"cancelled"})"},
      {with(req(A::Cancel, std::nullopt), [](auto& r) { r.blocker = "x"; }), S::Ready,
       "invalid input: field blocker is not authorized by this work action"},
      {req(A::Unblock), S::Blocked, R"({"blocker":null,"next_action":"next step","status":"in_progress"})"},
      {req(A::Complete, std::nullopt), S::InProgress,
       "required evidence missing: completion action requires immutable acceptance and evidence bindings"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // With false as the last argument, no row expects an ordinary_completion key in its patch.
    auto p = work_action::build_action_patch(cases[i].request, cases[i].from, false);
    std::string got = p ? json::compact(p->patch) : p.error().display();
    // An empty outcome asks only for success; it spares the table a patch holding a 16384-byte
    // summary.
    if (cases[i].outcome.empty())
      EXPECT_TRUE(p) << i << ": " << got;
    else
      EXPECT_EQ(got, cases[i].outcome) << i;
  }
}

// Feeds hand-written patches to the validator, including shapes the builder would not produce,
// since the validator must not assume where a patch came from.
TEST(ValidateActionPatch, Table) {
  const WorkActionBinding block{A::Block, S::InProgress, S::Blocked, std::nullopt};
  const WorkActionBinding cancel{A::Cancel, S::Ready, S::Cancelled, std::nullopt};
  // Not const, because its version is changed after the table has run.
  WorkActionBinding complete{A::Complete, S::InProgress, S::Completed, testing::valid_binding()};
  const WorkActionBinding cancel_with_completion{A::Cancel, S::Ready, S::Cancelled, testing::valid_binding()};
  // The patch for this binding does name the binding's target, Completed. It still fails, because
  // Block from InProgress leads to Blocked, so the target is checked against the transition and
  // not just against the patch.
  const WorkActionBinding block_to_completed{A::Block, S::InProgress, S::Completed, std::nullopt};
  struct Case {
    WorkActionBinding binding;
    const char* patch;
    std::string message;
  };
  // An optional field must obey its bound once it is present: Block works without a next action
  // but refuses a blank one. A value of the wrong type, such as the number 1 for the blocker, gets
  // the bounds message too. The evidence key is accepted for Complete and refused for Cancel, so
  // the permitted keys depend on the action.
  const Case cases[] = {
      {block, R"({"blocker":"b"})", "invalid input: work action patch must contain its exact target status"},
      {block, R"({"blocker":"b","status":"in_progress"})",
       "invalid input: work action patch must contain its exact target status"},
      {block_to_completed, R"({"status":"completed"})",
       "invalid transition: work action target state disagrees with its transition"},
      {block, "[]", "invalid input: work action patch must be an object"},
      {block, R"({"blocker":"b","next_action":" ","status":"blocked","summary":"s"})",
       "invalid input: next_action must contain 1..4096 bytes"},
      {block, R"({"blocker":1,"status":"blocked"})", "invalid input: blocker must contain 1..4096 bytes"},
      {cancel, R"({"next_action":"n","status":"cancelled","summary":"s","blocker":"x"})",
       "invalid input: field blocker is not authorized by this work action"},
      {cancel, R"({"status":"cancelled"})",
       "invalid input: this action must explicitly clear the source blocker"},
      {cancel, R"({"blocker":null,"ordinary_completion":null,"status":"cancelled"})",
       "invalid input: field ordinary_completion is not authorized by this work action"},
      {cancel, R"({"blocker":null,"evidence":[],"status":"cancelled"})",
       "invalid input: field evidence is not authorized by this work action"},
      {cancel_with_completion, R"({"blocker":null,"status":"cancelled"})",
       "invalid input: only completion may carry a completion binding"},
      {complete, R"({"evidence":["r"],"evidence_level":"x","status":"completed","verification":{}})", ""},
      {complete, R"({"next_action":"n","status":"completed"})",
       "invalid input: field next_action is not authorized by this work action"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto s = work_action::validate_action_patch(cases[i].binding, j(cases[i].patch));
    if (cases[i].message.empty())
      EXPECT_TRUE(s) << i << ": " << s.error().display();
    else
      EXPECT_EQ(s ? std::string("passed") : s.error().display(), cases[i].message) << i;
  }
  // The table accepted this binding with its original version, so the version is what makes it
  // fail now. The rows hold copies and are not affected.
  complete.completion->version = 3;
  EXPECT_EQ(work_action::validate_action_patch(complete, j(R"({"status":"completed"})")).error().display(),
            "invalid input: invalid completion binding version, SHA or minimum level");
}

// In the array form the completion may be left off the end or given as null. Three and four
// elements therefore read, while two and five fail. The error for two still speaks of four
// elements, the full field count.
TEST(WorkActionBindingForm, OptionalCompletion) {
  auto b = codec::read<WorkActionBinding>(j(R"(["block","in_progress","blocked"])"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->completion);
  EXPECT_TRUE(codec::read<WorkActionBinding>(j(R"(["block","in_progress","blocked",null])")));
  EXPECT_EQ(codec::read<WorkActionBinding>(j(R"(["block","in_progress"])")).error().display(),
            "invalid length 2, expected struct WorkActionBinding with 4 elements");
  EXPECT_EQ(
      codec::read<WorkActionBinding>(j(R"(["block","in_progress","blocked",null,1])")).error().display(),
      "invalid length 5, expected fewer elements in array");
  // An empty completion is omitted when written, not written as null.
  EXPECT_EQ(json::compact(codec::to_json(*b)), R"({"action":"block","from":"in_progress","to":"blocked"})");
  WorkActionBinding with{A::Complete, S::InProgress, S::Completed, testing::valid_binding()};
  auto back = codec::read<WorkActionBinding>(j(codec::to_text(with)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with);
  // The star unwraps the read result, so the check is on the inner optional: null reads
  // successfully as no binding.
  EXPECT_FALSE(*codec::read<std::optional<WorkActionBinding>>(Json(nullptr)));
}

// Matching is exact and case-sensitive, so "In_progress" gives Unknown. A caller cannot tell the
// literal "unknown" from unrecognised text by the result.
TEST(WorkStatusNames, ParseLeniently) {
  const std::pair<std::string_view, WorkStatus> names[] = {{"in_progress", WorkStatus::InProgress},
                                                           {"unknown", WorkStatus::Unknown},
                                                           {"done", WorkStatus::Unknown},
                                                           {"", WorkStatus::Unknown},
                                                           {"In_progress", WorkStatus::Unknown}};
  for (auto [name, status] : names) EXPECT_EQ(work_action::work_status_from_name(name), status) << name;
}

}  // namespace
}  // namespace kiv::core::work_action
