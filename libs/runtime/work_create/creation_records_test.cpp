/*
 * Pins down how receipts and requests are written and read. A sample receipt is sent through the
 * pretty and the compact form and must come back equal; its plan's compact text is then spliced
 * into hand-built receipts, good and bad, whose outcome or error message is compared. Requests get
 * a table of their own. Because stored receipts are read by these same rules, a changed message or
 * a newly refused form here means a changed contract.
 */
#include "runtime/work_create/creation_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::work_create {
namespace {

using core::Json;

// Builds a prepared receipt with each plan field filled and no work id yet, so a field lost on the
// way through the codec makes the comparison fail. Tests copy it and alter the copy.
Receipt sample() {
  Receipt receipt;
  receipt.plan.project_id = "01HZX3V8K9Q2M4N6P7R8S9T0P1";
  receipt.plan.project_root = "/work/p";
  receipt.plan.project_revision = 7;
  receipt.plan.request = {.version = 1,
                          .request_key = "key",
                          .title = "Title",
                          .source_id = "01HZX3V8K9Q2M4N6P7R8S9T0S1",
                          .fields = {{"tags", Json::array({"a"})}}};
  receipt.plan.source = {.id = "01HZX3V8K9Q2M4N6P7R8S9T0S1",
                         .project_id = "01HZX3V8K9Q2M4N6P7R8S9T0P1",
                         .domain = "ledger",
                         .role = "primary",
                         .locator = "file:///work/p/work.yaml",
                         .format = "yaml",
                         .adapter = "yaml-ledger-v1",
                         .revision = 2,
                         .fingerprint = "sha256:" + std::string(64, 'a'),
                         .freshness = core::SourceFreshness::Fresh,
                         .config = Json::object()};
  receipt.plan.external_key = "WORK-" + std::string(32, 'b');
  receipt.plan.before_fingerprint = "sha256:" + std::string(64, 'c');
  receipt.plan.after_fingerprint = "sha256:" + std::string(64, 'd');
  // Computed after the last plan field is set; a later change to the plan would leave the receipt
  // with the digest of another text.
  receipt.preview_fingerprint = preview_fingerprint(receipt.plan);
  receipt.phase = "prepared";
  receipt.project_revision = 7;
  return receipt;
}

TEST(CreationRecords, ReceiptRoundTripsInBothForms) {
  const Receipt receipt = sample();
  auto pretty = core::codec::read_text<Receipt>(core::codec::to_pretty_text(receipt));
  ASSERT_TRUE(pretty) << pretty.error().display();
  EXPECT_EQ(*pretty, receipt);
  // The second pass covers the other state of the optional id: the pretty text carried null, this
  // compact one carries a string.
  Receipt completed = receipt;
  completed.phase = "completed";
  completed.work_id = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
  auto compact = core::codec::read_text<Receipt>(core::codec::to_text(completed));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, completed);
  // A receipt always carries its work id, null while there is none.
  EXPECT_TRUE(core::codec::to_json(receipt).contains("work_id"));
  // The request's fields are left out when empty, its source id never.
  Receipt bare = receipt;
  // Both optional parts are emptied together, yet they are written differently: `fields` loses its
  // key, `source_id` keeps its key with a null.
  bare.plan.request.fields.clear();
  bare.plan.request.source_id.reset();
  const Json request = Json::parse(core::codec::to_text(bare.plan.request));
  EXPECT_FALSE(request.contains("fields"));
  EXPECT_TRUE(request["source_id"].is_null());
}

// `plan` with its project root given as `root`.
std::string with_root(std::string plan, std::string_view root) {
  // The search text must match the compact form of the sample's root exactly. Were it not found,
  // `replace` would get `npos` and throw `std::out_of_range`. `root` is pasted as raw JSON, so `5`
  // yields a number and not the string "5".
  const std::string from = "\"project_root\":\"/work/p\"";
  plan.replace(plan.find(from), from.size(), "\"project_root\":" + std::string(root));
  return plan;
}

TEST(CreationRecords, ReaderMessages) {
  const std::string plan = core::codec::to_text(sample().plan);
  // Carries its own JSON quotes, so it can be joined into the texts below as it is.
  const std::string fp = "\"sha256:" + std::string(64, 'e') + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> message_start;  // none: reads
  };
  // The array form goes by position: plan, fingerprint, phase, work id, revision. Ending after the
  // null work id gives 4 values and is refused, since this layout sets no smaller minimum, whereas
  // the object form may leave `work_id` out and still read.
  const Case cases[] = {
      {"work id as integer", "[" + plan + "," + fp + ",\"prepared\",7]",
       "invalid type: integer `7`, expected a string at line 1"},
      {"array without work id", "[" + plan + "," + fp + ",\"prepared\",null]",
       "invalid length 4, expected struct Receipt with 5 elements"},
      {"array with null work id", "[" + plan + "," + fp + ",\"prepared\",null,3]", std::nullopt},
      {"object without work id",
       "{\"plan\":" + plan + ",\"preview_fingerprint\":" + fp +
           ",\"phase\":\"stopped\",\"project_revision\":3}",
       std::nullopt},
      {"unknown receipt key",
       "{\"plan\":" + plan + ",\"note\":1,\"preview_fingerprint\":" + fp +
           ",\"phase\":\"prepared\",\"project_revision\":3}",
       "unknown field `note`, expected one of `plan`, `preview_fingerprint`, `phase`, `work_id`, "
       "`project_revision`"},
      {"missing phase", "{\"plan\":" + plan + ",\"preview_fingerprint\":" + fp + ",\"project_revision\":3}",
       "missing field `phase`"},
      {"not an object", "7", "invalid type: integer `7`, expected struct Receipt"},
      {"numeric project root",
       "{\"plan\":" + with_root(plan, "5") + ",\"preview_fingerprint\":" + fp +
           ",\"phase\":\"prepared\",\"project_revision\":3}",
       "invalid type: integer `5`, expected path string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = core::codec::read_text<Receipt>(c.text);
    if (!c.message_start) {
      EXPECT_TRUE(read) << read.error().display();
      continue;
    }
    ASSERT_FALSE(read);
    // Compared by its start only, because the text may go on, for instance with the position of
    // the fault.
    EXPECT_TRUE(read.error().text.starts_with(*c.message_start)) << read.error().text;
  }
}

TEST(CreationRecords, RequestForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> message_start;
  };
  // An omitted `fields` reads as empty, but an explicit null is not taken for an omission. The
  // version case uses 4294967296, which is 2^32 and so one more than a `uint32_t` can hold; it
  // must be refused and not wrap to 0.
  const Case cases[] = {
      {"three elements", R"([1,"key","Title"])", std::nullopt},
      {"two elements", R"([1,"key"])", "invalid length 2, expected struct CreateWorkInput with 5 elements"},
      {"null fields", R"({"version":1,"request_key":"k","title":"T","fields":null})",
       "invalid type: null, expected a map"},
      {"unknown key", R"({"version":1,"request_key":"k","title":"T","note":1})",
       "unknown field `note`, expected one of `version`, `request_key`, `title`, `source_id`, `fields`"},
      {"version beyond u32", R"([4294967296,"k","T"])", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = core::codec::read_text<CreateWorkInput>(c.text);
    if (!c.message_start) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_FALSE(read->source_id);
      // The values left out of the short array must come back as their defaults, not merely be
      // accepted.
      EXPECT_TRUE(read->fields.empty());
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().text.starts_with(*c.message_start)) << read.error().text;
  }
  // A key given twice in `fields` is no error and the later value wins: `b` is first 1, then 3,
  // and 3 is what remains.
  auto repeated = core::codec::read_text<CreateWorkInput>(
      R"({"version":1,"request_key":"k","title":"T","fields":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(core::codec::to_json(repeated->fields), Json::parse(R"({"a":2,"b":3})"));
}

}  // namespace
}  // namespace kiv::runtime::work_create
