/*
 * Exercises the tool's admission, its option records, its small helpers and the store check,
 * without a real project. Admission calls go through `answer`, which points at a missing path, so
 * an attempt to open the store would show up as a different error. The record tests read JSON
 * directly through the codec and compare forms, defaults and refusals.
 */
#include "kiv-mcp/workstreams/workstream_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "kiv-mcp/workstreams/workstream_request.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::mcp::workstreams {
namespace {

using core::Json;
using store::catalog::CatalogKind;
using store::catalog::CatalogScope;

// Shared by the wrongly shaped calls: a missing or unknown member, a wrong type or a bad ULID.
constexpr const char* kMismatch = "invalid input: tool arguments do not match the tool schema";

// The answer of a call without a grant, on a project that must never be opened: "ok" or the error's message.
std::string answer(const Json& arguments) {
  // Opening this path would end in the stale source message. "workstream access denied" therefore
  // shows that the call stopped at the missing grant.
  auto result = run_workstream_tool("/nonexistent-project", "01J0000000000000000000WS01", nullptr, arguments);
  return result ? std::string("ok") : result.error().display();
}

TEST(WorkstreamRequest, AdmissionRefusesBeforeAnythingIsOpened) {
  const std::string unsupported =
      "operation is not implemented: unsupported shared workstream protocol or action";
  const std::string no_selectors = "invalid input: capabilities/list take no selectors or action arguments";
  // The cases follow the order of admission. "core" is no ULID, so it fails while the record is
  // read and gives the schema message, although `list` takes no selectors anyway. A well-formed
  // session gets as far as the selector check. The last two cases pass all argument checks and
  // stop at the grant.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"protocol_version", 1}, {"action", "capabilities"}}, "ok"},
      {{{"protocol_version", 1}, {"action", "capabilities"}, {"work", nullptr}, {"args", Json::object()}},
       "ok"},
      {{{"protocol_version", 2}, {"action", "capabilities"}}, unsupported},
      {{{"protocol_version", 1}, {"action", "Capabilities"}}, unsupported},
      {{{"protocol_version", 1}, {"action", "write"}}, unsupported},
      {{{"protocol_version", 1}, {"action", "capabilities"}, {"work", "C-1"}}, no_selectors},
      {{{"protocol_version", 1}, {"action", "list"}, {"args", {{"limit", 5}}}}, no_selectors},
      {{{"protocol_version", 1}, {"action", "list"}, {"session", "01J0000000000000000000SES1"}},
       no_selectors},
      {{{"protocol_version", 1}, {"action", "list"}, {"workstream", "core"}}, kMismatch},
      {{{"protocol_version", 1}, {"action", "list"}, {"args", nullptr}}, kMismatch},
      {{{"protocol_version", 1}, {"action", "list"}, {"args", Json::array()}}, kMismatch},
      {{{"protocol_version", -1}, {"action", "list"}}, kMismatch},
      {{{"action", "list"}}, kMismatch},
      {{{"protocol_version", 1}, {"action", "list"}, {"extra", 1}}, kMismatch},
      {{{"protocol_version", 1}, {"action", "list"}}, "workstream access denied"},
      {{{"protocol_version", 1}, {"action", "catalog"}, {"args", {{"kind", "work"}}}},
       "workstream access denied"},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(answer(arguments), expected) << arguments.dump();
}

TEST(WorkstreamRequest, CapabilitiesAreTheSameDocumentWithoutAGrant) {
  auto result = run_workstream_tool("/nonexistent-project", "x", nullptr,
                                    Json{{"protocol_version", 1}, {"action", "capabilities"}});
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(result->structured_content);
  // Compared with a second, separate call, so a document that varied between calls would fail
  // here.
  EXPECT_EQ(*result->structured_content, capabilities_result());
  EXPECT_FALSE(result->is_error);
  // Array comparison depends on order, so reordering `kActions` breaks this as well as adding or
  // removing a name.
  EXPECT_EQ(capabilities_result()["reads"], Json::array({"capabilities", "list", "context", "catalog",
                                                         "search", "object", "events", "recovery"}));
}

TEST(WorkstreamRequest, OptionRecordsReadTheirFormsAndDefaults) {
  // The array form, with the limit left off the end: three elements are enough, and the limit
  // falls back to 10.
  auto catalog = core::codec::read<CatalogOptions>(Json::array({"work", "all", nullptr}));
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(catalog->kind, CatalogKind::Work);
  EXPECT_EQ(catalog->state, CatalogScope::All);
  EXPECT_EQ(catalog->limit, 10u);
  EXPECT_FALSE(catalog->cursor);
  // An enum value may also be written as a map of its name to null. `state` is absent here and
  // takes its default.
  auto plain = core::codec::read<CatalogOptions>(Json{{"kind", {{"goal", nullptr}}}, {"cursor", nullptr}});
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->kind, CatalogKind::Goal);
  EXPECT_EQ(plain->state, CatalogScope::Active);
  // Refused in turn for being too short, an unknown name, wrong case, null for `state`, null for
  // `limit`, and an unknown member.
  for (const Json& refused :
       {Json::array({"work", "all"}), Json{{"kind", "works"}}, Json{{"kind", "Goal"}},
        Json{{"kind", "work"}, {"state", nullptr}}, Json{{"kind", "work"}, {"limit", nullptr}},
        Json{{"kind", "work"}, {"page", 1}}})
    EXPECT_FALSE(core::codec::read<CatalogOptions>(refused)) << refused.dump();

  // No element is required, so an empty map and an empty array both give the default record.
  for (const Json& empty : {Json::object(), Json::array()}) {
    auto events = core::codec::read<EventOptions>(empty);
    ASSERT_TRUE(events) << events.error().display();
    EXPECT_EQ(*events, EventOptions{});
  }
  // A defaulted field refuses null, a checkpoint must be a ULID and not a key, and `reference` has
  // no default.
  EXPECT_FALSE(core::codec::read<EventOptions>(Json{{"after_revision", nullptr}}));
  EXPECT_FALSE(core::codec::read<ContextOptions>(Json{{"checkpoint", "C-0001"}}));
  EXPECT_FALSE(core::codec::read<ObjectOptions>(Json{{"kind", "work"}}));
  auto request = core::codec::read<Request>(Json{{"protocol_version", 1}, {"action", "list"}});
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->args, Json::object());
}

TEST(WorkstreamRequest, LimitsIdentitiesAndSearchKinds) {
  // The values just outside the range, paired with the two ends accepted below.
  for (uint64_t limit : {0ull, 101ull}) {
    auto refused = check_limit(limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: limit must be 1..100");
  }
  EXPECT_TRUE(check_limit(1));
  EXPECT_TRUE(check_limit(100));
  // A key, an empty text, a text one character short, and one of full length that ends in "I", a
  // letter the ULID alphabet leaves out.
  for (const char* reference : {"C-0001", "", "01J0000000000000000000WS0", "01J0000000000000000000WS0I"}) {
    auto refused = parse_object_id(reference);
    ASSERT_FALSE(refused) << reference;
    EXPECT_EQ(refused.error().display(), "invalid input: this object requires an ID");
  }
  EXPECT_EQ(parse_object_id("01j0000000000000000000ws01").value_or(""), "01J0000000000000000000WS01");
  EXPECT_EQ(normalize_search_kind("work"), "work_item");
  EXPECT_EQ(normalize_search_kind("goal"), "goal");
}

// The directory exists but holds no store, so resolving or opening it fails. The test pins that
// such a failure surfaces as the boundary error and not as false, which would pass the project off
// as one without workstreams.
TEST(WorkstreamEnablement, AProjectWithoutAStoreCannotBeVerified) {
  auto dir = platform::PrivateTempDir::create("kiv-workstream-");
  ASSERT_TRUE(dir);
  auto enabled = open_scoped_store(dir->path());
  ASSERT_FALSE(enabled);
  EXPECT_EQ(core::render_report(enabled.error()).code, "SourceStale");
  EXPECT_EQ(
      enabled.error().display(),
      "source is stale: workstream boundary cannot be verified; the project operator must check sources and "
      "explicitly reindex");
}

}  // namespace
}  // namespace kiv::mcp::workstreams
