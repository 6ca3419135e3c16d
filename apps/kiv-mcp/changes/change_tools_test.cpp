/*
 * Tests the change tools in three layers: the receipt key and the kind words, the reading of
 * argument JSON, and whole calls on a project. The first two need no project, at most an empty
 * directory. The fixture's tests go through run_change_tool and then look at the ledger's text and
 * the stored receipts, not just at the answer. Their usual path is a preview, an apply that
 * repeats the preview's revision and fingerprint, and a status query with the same request_id and
 * kind.
 */
#include "kiv-mcp/changes/change_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/testing/host_save_project.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::changes {
namespace {

using core::Json;

// Bad text fails the running test, but the caller still gets a null value and goes on.
Json parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Json();
}

// Turns either result into one text, so a table row can be checked with a single comparison.
std::string refusal(const core::Result<std::string>& key) {
  return key ? "accepted" : key.error().text;
}

TEST(ChangeRequestKey, IsStablePerClientKindAndRequestAndRefusesUnstableIdentities) {
  // Pins the whole key. Another hash, another order of the parts or another JSON form would fail
  // here, and would also cut stored receipts off from their request ids.
  EXPECT_EQ(*change_request_key("stdio", "create", "r1"),
            "mcp-source-8b32e9e75f21ee7e65820e7547698f6a79b276a92a4f6c39ff2f91c54352acc5");
  EXPECT_NE(*change_request_key("alice", "create", "r1"), *change_request_key("stdio", "create", "r1"));
  EXPECT_NE(*change_request_key("stdio", "edit", "r1"), *change_request_key("stdio", "work_edit", "r1"));

  struct Case {
    std::string kind;
    std::string request_id;
    bool accepted;
  };
  // The limit is 256 bytes, with one case on each side of it. Accented letters, quotes and
  // backslashes pass. Control characters are refused, among them DEL (7F) and U+0085, which is the
  // two bytes C2 85 in UTF-8. Kinds must match in case as well.
  const std::vector<Case> cases = {
      {"create", std::string(256, 'r'), true},
      {"work_edit", "caf\xC3\xA9 \"quoted\" \\", true},
      {"create", std::string(257, 'r'), false},
      {"create", "", false},
      {"create", "   ", false},
      {"create", "a\tb", false},
      {"create", "a\nb", false},
      {"create", "a\x7F", false},
      {"create", "a\xC2\x85", false},
      {"document", "r1", false},
      {"Create", "r1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(change_request_key("stdio", c.kind, c.request_id)),
              c.accepted ? "accepted" : std::string(kIdentityRefusal))
        << c.kind << " " << c.request_id;
}

// Each alternative of a change has its own kind, the word its JSON carries as `kind`, and each kind names
// a receipt.
TEST(ChangeKind, IsTheWordAChangeIsWrittenWith) {
  // One default-made change of each alternative. This list is kept by hand, so a new alternative
  // has to be added here to be tested.
  const Change changes[] = {{Change::WorkEdit{}}, {Change::Create{}}, {Change::Batch{}}, {Change::Edit{}}};
  std::set<std::string_view> kinds;
  for (const Change& change : changes) {
    const std::string_view kind = change_kind(change);
    EXPECT_EQ(core::codec::to_json(change)["kind"], std::string(kind));
    EXPECT_TRUE(change_request_key("stdio", kind, "r1")) << kind;
    kinds.insert(kind);
  }
  // A set drops repeats, so two alternatives sharing a word would leave it smaller than the array.
  EXPECT_EQ(kinds.size(), std::size(changes));
}

TEST(ChangeRequestKey, StatusAndRecoverRefuseABadIdentityBeforeTheStore) {
  // The directory holds no project, so opening the store first would give another error than the
  // identity refusal expected below.
  auto dir = platform::PrivateTempDir::create("kiv-mcp-changes-");
  ASSERT_TRUE(dir);
  for (const char* tool : {"kiv_change_status", "kiv_change_recover"}) {
    // `Create` with a capital is readable as an argument but is not a kind, so the call gets past
    // the reading and fails at the key.
    Json arguments{{"request_id", "r1"}, {"kind", "Create"}};
    // Recover requires this field; without it the call would already stop at the reading, with a
    // schema mismatch.
    if (std::string_view(tool) == "kiv_change_recover") arguments["expected_revision"] = 1;
    auto refused = run_change_tool(dir->path(), tool, arguments, "stdio");
    ASSERT_FALSE(refused) << tool;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text, kIdentityRefusal);
  }
  // A name that belongs to no tool gets an error that repeats it, even with empty arguments,
  // because the lookup comes before the reading.
  auto unknown = run_change_tool(dir->path(), "kiv_change_delete", Json::object(), "stdio");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "operation is not implemented: kiv_change_delete");
}

// T selects the record to read. The bare error text is returned, without the prefix of its display
// form, so that it can be compared with the mismatch constant.
template <class T>
std::string read_outcome(std::string_view text) {
  auto read = args::read_tool_arguments<T>(parse(text));
  return read ? "read" : read.error().text;
}

TEST(ChangeArguments, ReadTheTaggedChangeInBothFormsAndNothingElse) {
  const std::string mismatch(args::kSchemaMismatch);
  struct Case {
    std::string change;
    bool reads;
  };
  // A change reads as an object with its keys in any order, or as an array that starts with the
  // kind. An array for `create` may leave out the last place, but one for `work_edit` must fill
  // the fingerprint's. A null `fields` is refused in a `create` and reads in a `work_edit`.
  // Unknown keys are refused in both.
  const std::vector<Case> cases = {
      {R"({"kind":"create","title":"T"})", true},
      {R"({"title":"T","kind":"create","fields":{"priority":"high"}})", true},
      {R"(["create","T",null,{}])", true},
      {R"(["create","T",null])", true},
      {R"({"kind":"create","title":"T","fields":null})", false},
      {R"({"kind":"create","title":"T","priority":"high"})", false},
      {R"({"kind":"work_edit","work":"W-1","fields":{"title":"x"}})", true},
      {R"({"kind":"work_edit","work":"W-1","fields":null,"source_fingerprint":null})", true},
      {R"(["work_edit","W-1",{"title":"x"},"sha256:00"])", true},
      {R"(["work_edit","W-1",{"title":"x"}])", false},
      // The server names the actor of its changes; a caller cannot.
      {R"({"kind":"work_edit","work":"W-1","fields":{"title":"x"},"actor":{"host":"h","subject":"s","origin":"human"}})",
       false},
      {R"({"kind":"edit","change":{"operation":"activate_draft","work":"W-5","source_fingerprint":"f"}})",
       true},
      {R"({"kind":"Edit","change":{"operation":"activate_draft","work":"W-5","source_fingerprint":"f"}})",
       false},
      {R"({"kind":"document","title":"T"})", false},
      {R"({"title":"T"})", false},
      {R"("create")", false},
  };
  for (const Case& c : cases) {
    // The request_id and reason around the change are valid, so a mismatch can come only from the
    // change itself.
    const std::string preview = R"({"request_id":"r1","reason":"why","change":)" + c.change + "}";
    EXPECT_EQ(read_outcome<Preview>(preview), c.reads ? "read" : mismatch) << c.change;
  }

  const std::string change = R"({"kind":"create","title":"T"})";
  // The change here is one that read above, so only the rest varies: a missing preview, a negative
  // revision and a fractional one are all mismatches.
  const std::vector<std::pair<std::string, bool>> applies = {
      {R"({"request_id":"r1","reason":"w","change":)" + change +
           R"(,"expected_revision":3,"expected_preview":"p"})",
       true},
      {R"(["r1","w",)" + change + R"(,3,"p"])", true},
      {R"({"request_id":"r1","reason":"w","change":)" + change + R"(,"expected_revision":3})", false},
      {R"({"request_id":"r1","reason":"w","change":)" + change +
           R"(,"expected_revision":-1,"expected_preview":"p"})",
       false},
      {R"({"request_id":"r1","reason":"w","change":)" + change +
           R"(,"expected_revision":3.5,"expected_preview":"p"})",
       false},
  };
  for (const auto& [text, reads] : applies)
    EXPECT_EQ(read_outcome<Apply>(text), reads ? "read" : mismatch) << text;
  // Any kind text reads; the request key then judges it.
  EXPECT_EQ(read_outcome<Status>(R"({"request_id":"r1","kind":"Create"})"), "read");
  // The record gives `expected_revision` a default of 0, but that does not make it optional in the
  // JSON.
  EXPECT_EQ(read_outcome<Recover>(R"({"request_id":"r1","kind":"batch"})"), mismatch);
}

// `call` returns the raw result, for tests that expect a refusal; `answer` is for calls that must
// succeed and returns only the view.
class ChangeTools : public runtime::testing::HostSaveProject {
 protected:
  core::Result<hub::ToolResult> call(std::string_view tool, Json arguments,
                                     std::string_view client = "stdio") {
    return run_change_tool(root(), tool, std::move(arguments), client);
  }
  Json answer(std::string_view tool, Json arguments, std::string_view client = "stdio") {
    auto result = call(tool, std::move(arguments), client);
    // The message is evaluated only when the expectation fails, so a successful result is never
    // asked for its error.
    EXPECT_TRUE(result) << result.error().display();
    // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!result) return Json::object();
    // A call can return a view and still have failed, which `is_error` tells, so both levels are
    // checked.
    EXPECT_FALSE(result->is_error) << result->structured_content->dump();
    return *result->structured_content;
  }
  std::string ledger() {
    std::ifstream in(root() / "work.yaml", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// These entries come from the envelope, so every kind of answer must have them, even a status that
// found nothing.
void expect_hints(const Json& view) {
  EXPECT_EQ(view["journal"], "source_change");
  EXPECT_EQ(view["outcome_query"], "kiv_change_status");
  EXPECT_EQ(view["recovery_tool"], "kiv_change_recover");
}

TEST_F(ChangeTools, ACreationPreviewsWithoutWritingAppliesAndIsFoundAgain) {
  const std::string before = ledger();
  // Asked before anything else is done: an unknown change is a normal answer with `found` false,
  // not an error.
  const Json unseen = answer("kiv_change_status", {{"request_id", "c1"}, {"kind", "create"}});
  EXPECT_EQ(unseen["found"], false);
  EXPECT_EQ(unseen["change_kind"], "create");
  EXPECT_EQ(unseen["request_id"], "c1");
  expect_hints(unseen);

  const Json change{{"kind", "create"}, {"title", "Write the docs"}};
  const Json preview =
      answer("kiv_change_preview", {{"request_id", "c1"}, {"reason", "docs"}, {"change", change}});
  expect_hints(preview);
  EXPECT_EQ(preview["read_only"], true);
  EXPECT_EQ(preview["runtime_write_performed"], false);
  EXPECT_EQ(preview["source_write_performed"], false);
  // `ok` may be absent from a good answer, so only an explicit false counts against it.
  EXPECT_FALSE(preview.contains("ok") && preview["ok"] == false);
  EXPECT_EQ(ledger(), before);

  // The revision is the right one and only the fingerprint is not the preview's, so the refusal is
  // due to the fingerprint alone.
  Json apply{{"request_id", "c1"},
             {"reason", "docs"},
             {"change", change},
             {"expected_revision", preview["project_revision"]},
             {"expected_preview", "sha256:" + std::string(64, '0')}};
  auto refused = call("kiv_change_apply", apply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ledger(), before);

  // Goes out under the same request_id as the refused attempt, which shows that a refusal does not
  // use the id up.
  apply["expected_preview"] = preview["preview"]["fingerprint"];
  const Json applied = answer("kiv_change_apply", apply);
  expect_hints(applied);
  EXPECT_EQ(applied["status"], "completed");
  EXPECT_NE(ledger().find("Write the docs"), std::string::npos);
  const Json found = answer("kiv_change_status", {{"request_id", "c1"}, {"kind", "create"}});
  EXPECT_EQ(found["found"], true);
  // Another client's identical request_id is another change.
  EXPECT_EQ(answer("kiv_change_status", {{"request_id", "c1"}, {"kind", "create"}}, "alice")["found"], false);
}

TEST_F(ChangeTools, AReasonMustHoldOneTo4096Bytes) {
  const Json change{{"kind", "create"}, {"title", "T"}};
  // Three spaces count as no reason, and 4097 is one byte over the limit.
  for (const std::string& reason : {std::string(), std::string("   "), std::string(4097, 'r')}) {
    auto refused = call("kiv_change_preview", {{"request_id", "r"}, {"reason", reason}, {"change", change}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: change reason requires 1..4096 bytes");
  }
  // The longest reason allowed. The returned view is not needed, because `answer` itself fails the
  // test on a refusal.
  answer("kiv_change_preview", {{"request_id", "r"}, {"reason", std::string(4096, 'r')}, {"change", change}});
}

TEST_F(ChangeTools, EditsReachOnlyWorkFieldsAndDraftActivation) {
  const std::string fingerprint = ledger_fingerprint();
  // These edits are well formed, so they get past the reading, and the error kind and text below
  // show that the narrowing stops them. The first differs from the first accepted edit mainly in
  // its entity, a goal instead of a work item.
  const std::vector<Json> refused = {
      {{"operation", "fields"},
       {"kind", "goal"},
       {"target", "G-1"},
       {"source_fingerprint", fingerprint},
       {"fields", {{"title", "x"}}}},
      {{"operation", "confirm_ordinary"},
       {"work", "W-1"},
       {"source_fingerprint", fingerprint},
       {"policy_fingerprint", std::string(64, 'a')},
       {"kind", "user_confirmation"},
       {"basis", "said so"},
       {"confirmed_at", 1700000001000},
       {"artifacts", Json::array()}},
      {{"operation", "document"},
       {"change", {{"operation", "create_draft"}, {"path", "adr/0009.md"}, {"title", "x"}, {"body", "y"}}}},
  };
  for (const Json& change : refused) {
    auto edit =
        call("kiv_change_preview",
             {{"request_id", "e"}, {"reason", "edit"}, {"change", {{"kind", "edit"}, {"change", change}}}});
    ASSERT_FALSE(edit) << change.dump();
    EXPECT_EQ(edit.error().kind, core::ErrorKind::MutationUnsupported) << change.dump();
    EXPECT_EQ(edit.error().text, kEditRefusal);
  }
  const std::vector<Json> passed = {
      {{"operation", "fields"},
       {"kind", "work_item"},
       {"target", "W-1"},
       {"source_fingerprint", fingerprint},
       {"fields", {{"title", "Uno"}}}},
      {{"operation", "activate_draft"}, {"work", "W-5"}, {"source_fingerprint", fingerprint}},
  };
  // Both previews use the request_id `e` with different changes, which works because a preview
  // leaves no receipt behind.
  for (const Json& change : passed) {
    const Json preview =
        answer("kiv_change_preview",
               {{"request_id", "e"}, {"reason", "edit"}, {"change", {{"kind", "edit"}, {"change", change}}}});
    EXPECT_EQ(preview["status"], "preview") << change.dump();
    EXPECT_EQ(preview["change_kind"], "edit");
  }
  // The reviewed activation applies.
  const Json activation{{"kind", "edit"}, {"change", passed[1]}};
  // Previewed again under an id of its own, since the apply must repeat the request_id and reason
  // of its preview.
  const Json preview =
      answer("kiv_change_preview", {{"request_id", "a1"}, {"reason", "ready"}, {"change", activation}});
  const Json applied = answer("kiv_change_apply", {{"request_id", "a1"},
                                                   {"reason", "ready"},
                                                   {"change", activation},
                                                   {"expected_revision", preview["project_revision"]},
                                                   {"expected_preview", preview["preview"]["fingerprint"]}});
  EXPECT_EQ(applied["status"], "completed") << applied.dump();
  EXPECT_EQ(applied["change_kind"], "edit");
  expect_hints(applied);
}

TEST_F(ChangeTools, ALedgerBatchCarriesTheServersActorToItsReceipt) {
  // A ledger batch names its source by id and fingerprint, so both are read from the store. The
  // check for exactly one source makes sure that `front()` is the ledger.
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources && sources->size() == 1);
  const Json change{
      {"kind", "batch"},
      {"change",
       {{"kind", "ledger"},
        {"source_id", sources->front().id},
        {"source_fingerprint", sources->front().fingerprint},
        {"operations", {{{"operation", "fields"}, {"target", "W-1"}, {"fields", {{"priority", "high"}}}}}}}}};
  const Json preview =
      answer("kiv_change_preview", {{"request_id", "b1"}, {"reason", "triage"}, {"change", change}});
  EXPECT_EQ(preview["status"], "preview");
  EXPECT_EQ(preview["change_kind"], "batch");
  const Json applied = answer("kiv_change_apply", {{"request_id", "b1"},
                                                   {"reason", "triage"},
                                                   {"change", change},
                                                   {"expected_revision", preview["project_revision"]},
                                                   {"expected_preview", preview["preview"]["fingerprint"]}});
  EXPECT_EQ(applied["status"], "completed");
  EXPECT_NE(ledger().find("high"), std::string::npos);
  // Loads the receipt by a key derived here anew, which shows that the tool stored it under that
  // key.
  auto receipt =
      runtime::batch::load_batch_receipt(root(), project_id, *change_request_key("stdio", "batch", "b1"));
  // The outer test says that the reading worked, the inner one that there is a receipt.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->plan.request.actor, host_actor("stdio"));
  EXPECT_EQ(answer("kiv_change_status", {{"request_id", "b1"}, {"kind", "batch"}})["found"], true);
}

TEST_F(ChangeTools, AWorkEditPreviewHandsBackTheChangeThatApplies) {
  // Leaves `source_fingerprint` out on purpose: the preview has to fill it in, as checked below.
  const Json asked{{"kind", "work_edit"}, {"work", "W-1"}, {"fields", {{"title", "Renamed"}}}};
  const Json preview =
      answer("kiv_change_preview", {{"request_id", "w1"}, {"reason", "clearer"}, {"change", asked}});
  EXPECT_EQ(preview["change"]["kind"], "work_edit");
  EXPECT_EQ(preview["change"]["work"], "W-1");
  EXPECT_EQ(preview["change"]["fields"], asked["fields"]);
  EXPECT_EQ(preview["change"]["source_fingerprint"], ledger_fingerprint());
  EXPECT_EQ(preview["guidance"]["next_action"], kWorkEditNext);
  EXPECT_EQ(preview["guidance"]["recheck"], kWorkEditRecheck);
  // `when` is not written by the tool, so its presence shows that the runtime's guidance was added
  // to and not replaced.
  EXPECT_TRUE(preview["guidance"].contains("when"));
  EXPECT_EQ(preview["change_kind"], "work_edit");

  // Sends back the change from the preview, not the one first asked, as `next_action` tells the
  // agent to. The fingerprint for this kind stands at the top of the view as
  // `preview_fingerprint`, not inside `preview`.
  const Json applied = answer("kiv_change_apply", {{"request_id", "w1"},
                                                   {"reason", "clearer"},
                                                   {"change", preview["change"]},
                                                   {"expected_revision", preview["project_revision"]},
                                                   {"expected_preview", preview["preview_fingerprint"]}});
  expect_hints(applied);
  EXPECT_EQ(applied["view"], "work_edit");
  EXPECT_EQ(applied["guidance"]["recheck"], kWorkEditRecheck);
  // After the apply, the advice to call the apply must be gone, while the recheck hint stays.
  EXPECT_NE(applied["guidance"]["next_action"], kWorkEditNext);
  EXPECT_NE(ledger().find("Renamed"), std::string::npos);

  // The server's own actor is on the receipt, whatever the caller could have named.
  auto receipt = runtime::host_save::load_host_save_receipt(root(), project_id,
                                                            *change_request_key("stdio", "work_edit", "w1"));
  ASSERT_TRUE(receipt && *receipt);
  // The arguments never named an actor, so this one can only have been made from the client name
  // passed with the call.
  EXPECT_EQ((*receipt)->plan.request.actor, host_actor("stdio"));
  EXPECT_EQ(host_actor("stdio").host, "kiv-mcp");
  EXPECT_EQ(host_actor("stdio").origin, core::HostEditOrigin::DelegatedAgent);
  const Json status = answer("kiv_change_status", {{"request_id", "w1"}, {"kind", "work_edit"}});
  EXPECT_EQ(status["found"], true);
  // The same request as an `edit` is another receipt.
  EXPECT_EQ(answer("kiv_change_status", {{"request_id", "w1"}, {"kind", "edit"}})["found"], false);
}

}  // namespace
}  // namespace kiv::mcp::changes
