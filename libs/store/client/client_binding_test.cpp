/*
 * Exercises the client continuity functions against a real project store: a binding is saved
 * through the fixture's save helper, read back, and checked along with the event its save
 * recorded. Rows that the save path would not produce, such as a second session, checkpoints, wait
 * events and a damaged binding, go in as raw SQL. Two revisions matter throughout: the project's,
 * which the helper reads afresh for each save, and the binding's own, which the caller must carry
 * from the previous save.
 */
#include "store/client/client_binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/codec/record.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::client {
namespace {

class ClientBindingTest : public testing::ProjectStoreTest {
 protected:
  // A valid record for session S1 that each test then alters. The revision is the one the caller
  // claims to have last seen, so the default 0 stands for a conversation with no binding saved
  // yet.
  ClientBinding binding(uint64_t revision = 0) {
    return ClientBinding{.client = "codex",
                         .external_session = "conv-1",
                         .session_id = tid("S1"),
                         .revision = revision,
                         .next_action = "write the test",
                         .open_loops = {"loop"}};
  }
  // Reading the current project revision here keeps a stale project out of play, so a refused save
  // points to the binding itself. The query has no WHERE clause and relies on the store holding a
  // single project.
  core::Result<SavedClientBinding> save(const ClientBinding& b, bool receipt = false) {
    auto revision = store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects");
    return save_client_continuity(store_, p_, *revision, b, receipt);
  }
  // Stores a checkpoint under S1 without going through the checkpoint writer, which lets a test
  // choose the digest text and creation time that the delivery lookup depends on.
  void add_checkpoint(std::string_view tag, std::string_view digest, int64_t created_at) {
    raw_exec(
        fmt::format("INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
                    "open_loops_json,changed_entities_json,revision,created_at) "
                    "VALUES('{}','{}',12,'h','{}','n','[]','[]',1,{})",
                    tid(tag), tid("S1"), digest, created_at));
  }
  // Exactly 64 characters; the same letter repeated 63 times is refused further down.
  const std::string key_ = std::string(64, 'a');
};

TEST_F(ClientBindingTest, SavesAgainstTheRevisionItRead) {
  auto first = save(binding());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->event.event_type, "client.bound");
  // The project starts at revision 20 and the save adds one event, so both the event and the
  // binding carry 21.
  EXPECT_EQ(first->binding.revision, 21u);
  EXPECT_EQ(first->event.project_revision, 21u);
  EXPECT_EQ(first->event.work_item_id, tid("W1"));
  EXPECT_GT(first->binding.observed_at, 0);

  auto stored = find_client_binding(store_, p_, "codex", "conv-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, first->binding);
  // An unknown conversation is a successful lookup with nothing in it, not an error.
  EXPECT_EQ(*find_client_binding(store_, p_, "codex", "conv-2"), std::nullopt);

  // The stored binding is now at 21, so a second save that still claims 0 conflicts even though
  // its project revision is current.
  auto again = save(binding(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(again.error().text, "client binding changed; reload before saving");

  raw_exec(
      fmt::format("INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
                  "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','active',0,7,1)",
                  tid("S2"), p_, tid("W1")));
  // Claims the right revision, 21, so only the change from S1 to S2 can cause the refusal.
  ClientBinding other = binding(21);
  other.session_id = tid("S2");
  EXPECT_EQ(save(other).error().text, "client conversation is already bound to another KIV session");

  // The two refused saves left the binding at 21, so this one is accepted and moves it to 22.
  auto update = save(binding(21));
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_EQ(update->event.event_type, "client.updated");
  EXPECT_EQ((*find_client_binding(store_, p_, "codex", "conv-1"))->revision, 22u);
}

TEST_F(ClientBindingTest, StoredFormKeepsEveryKeyAndRefusesOthers) {
  const core::Json value = core::codec::to_json(binding());
  // Unset members are written as null rather than left out, so the count stays at 14 whatever the
  // binding holds.
  EXPECT_EQ(value.size(), 14u);
  EXPECT_TRUE(value["checkpoint_id"].is_null());
  EXPECT_TRUE(value["context_revision"].is_null());
  EXPECT_EQ(*core::codec::read<ClientBinding>(value), binding());

  core::Json extra = value;
  extra["colour"] = "red";
  // Placed directly in the log because save takes a typed record, which has no place for an
  // unknown key. The lookup then fails as a whole instead of dropping the extra member.
  raw_exec(fmt::format(
      "INSERT INTO "
      "events(id,project_id,session_id,event_type,importance,summary,payload_json,project_revision,"
      "created_at) VALUES('{}','{}','{}','client.bound','normal','s','{{\"binding\":{}}}',5,0)",
      tid("E1"), p_, tid("S1"), extra.dump()));
  EXPECT_EQ(find_client_binding(store_, p_, "codex", "conv-1").error().text, "invalid stored client binding");
}

TEST_F(ClientBindingTest, RefusesRecordsOutsideTheLimits) {
  const std::string invalid = "invalid or oversized client continuity record";
  // Each entry breaks one rule, with lengths just past the limit: 513 characters against 512, 65
  // loops against 64, and a hash one short of 64.
  std::vector<std::function<void(ClientBinding&)>> breaches = {
      [](ClientBinding& b) { b.client = "Codex"; },
      [](ClientBinding& b) { b.external_session = std::string(513, 'e'); },
      [](ClientBinding& b) { b.external_session = "  "; },
      [](ClientBinding& b) { b.next_action = ""; },
      [](ClientBinding& b) { b.open_loops.assign(65, "l"); },
      [](ClientBinding& b) { b.context_hash = std::string(63, 'a'); },
  };
  // Starts from a fresh valid record each time, so breaches never add up and each one must be
  // refused on its own.
  for (auto& breach : breaches) {
    ClientBinding b = binding();
    breach(b);
    auto r = save(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, invalid);
  }
  // The largest accepted sizes together, 512 and 64, plus a hash in upper case.
  ClientBinding edge = binding();
  edge.external_session = std::string(512, 'e');
  edge.open_loops.assign(64, "l");
  edge.context_hash = std::string(64, 'A');
  EXPECT_TRUE(save(edge));
}

TEST_F(ClientBindingTest, CheckpointReceiptsAndDeliveries) {
  // C1 and C2 share a delivery key and C3 is newer but has none, so the key lookup must pick C2 by
  // both match and age.
  add_checkpoint("C1", fmt::format("[client-delivery:{}] older", key_), 1);
  add_checkpoint("C2", fmt::format("[client-delivery:{}] newer", key_), 2);
  add_checkpoint("C3", "plain", 3);

  ClientBinding receipt = binding();
  receipt.checkpoint_id = tid("C2");
  EXPECT_EQ(save(receipt, true).error().text,
            "client checkpoint receipt requires a checkpoint and delivery key");
  // No checkpoint C9 exists, and it gets the same answer as one owned by another session. This
  // holds for an ordinary save too, as no receipt is asked for here.
  receipt.checkpoint_id = tid("C9");
  EXPECT_EQ(save(receipt).error().text, "checkpoint belongs to another client session");
  receipt.checkpoint_id = tid("C2");
  receipt.last_delivery_key = key_;
  // The first save of a conversation is recorded as bound even when it is a receipt; only the next
  // one becomes checkpointed.
  auto bound = save(receipt, true);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->event.event_type, "client.bound");
  receipt.revision = bound->binding.revision;
  auto checkpointed = save(receipt, true);
  ASSERT_TRUE(checkpointed) << checkpointed.error().display();
  EXPECT_EQ(checkpointed->event.event_type, "client.checkpointed");
  auto delivery = latest_client_delivery(store_, p_, "codex", "conv-1", key_);
  ASSERT_TRUE(delivery && *delivery);
  EXPECT_EQ((*delivery)->revision, checkpointed->binding.revision);

  EXPECT_EQ(find_checkpoint_by_delivery_key(store_, p_, tid("S1"), std::string(63, 'a')).error().text,
            "invalid client delivery key");
  auto found = find_checkpoint_by_delivery_key(store_, p_, tid("S1"), key_);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, tid("C2"));
  // A well-formed key that no digest contains gives an empty result, unlike the malformed one
  // above.
  EXPECT_EQ(*find_checkpoint_by_delivery_key(store_, p_, tid("S1"), std::string(64, 'b')), std::nullopt);

  // Client and checkpoint events are not work.
  EXPECT_EQ(*session_work_revision(store_, p_, tid("S1")), 0u);
}

TEST_F(ClientBindingTest, PendingWaitsOmitReplied) {
  // As the write path records them: each event names its session's work item.
  auto wait = [&](std::string_view tag, std::string_view type, int revision) {
    // The tag names the wait and a suffix tells its events apart: A1 creates wait A and A2 replies
    // to it. The payload says "open" in both cases, so it is the event type that closes a wait.
    raw_exec(fmt::format(
        "INSERT INTO "
        "events(id,project_id,session_id,work_item_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) "
        "VALUES('{}','{}','{}','{}','{}','normal','w','{{\"wait\":{{\"id\":\"{}\","
        "\"client\":\"c\","
        "\"session_id\":\"{}\",\"checkpoint_id\":\"{}\",\"question\":\"q\",\"status\":\"open\",\"reply\":"
        "null,"
        "\"created_at\":1,\"revision\":1}}}}',{},0)",
        tid(std::string(tag) + (type == "mcp.wait_created" ? "1" : "2")), p_, tid("S1"), tid("W1"), type,
        tid(tag), tid("S1"), tid("C1"), revision));
  };
  // A is created at 3 and answered at 4, which leaves B from 2 and C from 5.
  wait("A", "mcp.wait_created", 3);
  wait("B", "mcp.wait_created", 2);
  wait("A", "mcp.wait_replied", 4);
  wait("C", "mcp.wait_created", 5);
  auto waits = list_pending_waits(store_, p_, tid("W1"), std::nullopt);
  ASSERT_TRUE(waits) << waits.error().display();
  ASSERT_EQ(waits->size(), 2u);
  EXPECT_EQ((*waits)[0].id, tid("B"));
  EXPECT_EQ((*waits)[1].id, tid("C"));
  EXPECT_TRUE(list_pending_waits(store_, p_, tid("W1"), tid("B1"))->empty());
  // Wait events do count as work: the newest of them, C, sits at revision 5.
  EXPECT_EQ(*session_work_revision(store_, p_, tid("S1")), 5u);

  // A reply that names no wait hides none.
  raw_exec(fmt::format(
      "INSERT INTO "
      "events(id,project_id,session_id,event_type,importance,summary,payload_json,project_revision,"
      "created_at) VALUES('{}','{}','{}','mcp.wait_replied','normal','w','{{}}',6,0)",
      tid("R0"), p_, tid("S1")));
  EXPECT_EQ(list_pending_waits(store_, p_, tid("W1"), std::nullopt)->size(), 2u);
  // The listing of every work item gives the same waits, with their work item.
  auto by_work = list_pending_waits_by_work(store_, p_, std::nullopt);
  ASSERT_TRUE(by_work) << by_work.error().display();
  ASSERT_EQ(by_work->size(), 2u);
  EXPECT_EQ((*by_work)[0], std::pair(tid("W1"), (*waits)[0]));
  EXPECT_EQ((*by_work)[1], std::pair(tid("W1"), (*waits)[1]));
  EXPECT_TRUE(list_pending_waits_by_work(store_, p_, tid("B1"))->empty());
}

}  // namespace
}  // namespace kiv::store::client
