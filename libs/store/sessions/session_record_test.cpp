/*
 * Pins the JSON text of session and checkpoint records and checks that each reads back equal to
 * what was written. The expected strings are complete, so adding, renaming or reordering a member
 * makes the comparison fail.
 */
#include "store/sessions/session_record.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::store::sessions {
namespace {

TEST(SessionRecordForms, EveryMemberIsWrittenAndReadsBack) {
  // The branch, end time, end revision and last checkpoint are left unset on purpose, so that the
  // text below shows how absent values are written.
  SessionRecord session{.id = "01HZX3V8K9Q2M4N6P7R8S9T0S1",
                        .project_id = "01HZX3V8K9Q2M4N6P7R8S9T0VA",
                        .work_item_id = "01HZX3V8K9Q2M4N6P7R8S9T0VB",
                        .agent_id = "codex",
                        .provider = "openai",
                        .model = "m",
                        .status = "active",
                        .started_at = 1700000000000,
                        .start_project_revision = 7,
                        .revision = 1};
  // Text written by to_text starts with id and is not sorted by name; unset members appear as null
  // and are not dropped.
  EXPECT_EQ(
      core::codec::to_text(session),
      R"({"id":"01HZX3V8K9Q2M4N6P7R8S9T0S1","project_id":"01HZX3V8K9Q2M4N6P7R8S9T0VA",)"
      R"("work_item_id":"01HZX3V8K9Q2M4N6P7R8S9T0VB","branch_id":null,"agent_id":"codex",)"
      R"("provider":"openai","model":"m","status":"active","started_at":1700000000000,"ended_at":null,)"
      R"("start_project_revision":7,"end_project_revision":null,"last_checkpoint_id":null,"revision":1})");
  // Reads from the JSON value, not from the text above, so this covers the to_json form of the
  // session.
  auto back = core::codec::read<SessionRecord>(core::codec::to_json(session));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, session);

  // One list has an entry and the other is empty, so both forms of a list are covered.
  CheckpointRecord checkpoint{.id = "01HZX3V8K9Q2M4N6P7R8S9T0C1",
                              .session_id = session.id,
                              .project_revision = 7,
                              .context_hash = std::string(64, 'a'),
                              .digest = "d",
                              .next_action = "n",
                              .open_loops = {"loop"},
                              .changed_entities = {},
                              .revision = 1,
                              .created_at = 5};
  // Going through a JSON value sorts the members by name, which puts changed_entities first and id
  // in the middle. The empty list is written as [] and not left out.
  EXPECT_EQ(
      core::json::compact(core::codec::to_json(checkpoint)),
      R"({"changed_entities":[],"context_hash":")" + std::string(64, 'a') +
          R"(","created_at":5,"digest":"d","id":"01HZX3V8K9Q2M4N6P7R8S9T0C1","next_action":"n",)"
          R"("open_loops":["loop"],"project_revision":7,"revision":1,"session_id":"01HZX3V8K9Q2M4N6P7R8S9T0S1"})");
  // The checkpoint takes the other route, through text in both directions, so the two records
  // together cover both ways of reading.
  auto read = core::codec::read_text<CheckpointRecord>(core::codec::to_text(checkpoint));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, checkpoint);
}

}  // namespace
}  // namespace kiv::store::sessions
