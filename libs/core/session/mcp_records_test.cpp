/*
 * Pins down what other parts may rely on in the MCP records: fingerprint digests, the identity
 * bounds of a binding, and the exact reading and writing of each record. The form tests parse
 * literals with j, read them through the codec and compare either the fields or the full error
 * text. Failures are checked word for word, so a changed message or field order fails here as well
 * as a changed rule.
 */
#include "core/session/mcp_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::session {
namespace {

using core::testing::j;
// A well-formed ULID of 26 characters, used where a test must get past the id check to reach the
// field it is about.
constexpr std::string_view kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Stored receipts are compared with fresh fingerprints for as long as a store
// lives, so these digests must never change.
TEST(ArgumentFingerprint, IsTheDigestOfTheCanonicalText) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* digest;  // of the canonical text in the comment
  };
  // Together the cases cover key sorting at two depths, control characters in lowercase escapes,
  // numbers rewritten from exponent form (5e-1 becomes 0.5, 1e2 becomes 100.0), the largest
  // unsigned 64-bit integer, and non-ASCII text left unescaped.
  const Case cases[] = {
      // {"arguments":{"a":{"c":"x","d":[1,2]},"b":1},"tool":"kiv_event_append"}
      {"kiv_event_append", R"({"b":1,"a":{"d":[1,2],"c":"x"}})",
       "41283cdf5447dadd9e0b93e13b556e0fb5dab3ed31adccf9e3b70a731f101468"},
      // {"arguments":{"s":"\u0001\n\u001f"},"tool":"t"}
      {"t", R"({"s":"\u0001\n\u001F"})", "8c87e76ae51a2b4952b44f02b847c90d7731719f0b2de02949bc90336cd6994e"},
      // {"arguments":{"f":100.0,"g":-2,"h":0.5},"tool":"t"}
      {"t", R"({"h":5e-1,"g":-2,"f":1e2})",
       "8d5fca38c2d75a913f2fd9f47729475d501c917789379736959961589df5db82"},
      // {"arguments":{"n":18446744073709551615},"tool":"t"}
      {"t", R"({"n":18446744073709551615})",
       "23c7c6b2890ed8322d6d8d33542bf2e1ef3e4403fd52f8d7370d8aa106f9a80f"},
      // {"arguments":{"s":"é"},"tool":"t"}
      {"t", "{\"s\":\"\xC3\xA9\"}", "bcb587a24fd6ed65b1f39872f662298f317542c2cb97fc0fdf4a63b39207be5e"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its arguments, since the digests alone say nothing about which row
    // broke.
    SCOPED_TRACE(c.arguments);
    auto arguments = json::parse(c.arguments);
    // Stops the test on a literal that does not parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(arguments);
    EXPECT_EQ(argument_fingerprint(c.tool, *arguments), c.digest);
  }
  // The tool is part of what is fingerprinted.
  auto empty = json::parse("{}");
  EXPECT_NE(argument_fingerprint("a", *empty), argument_fingerprint("b", *empty));
}

TEST(McpSessionBindingCheck, IdentityBounds) {
  // The first three rows sit on the limits: 128 and 512 bytes pass, while 129 or 513 fail with the
  // other field valid. Spaces around a client are accepted, but a client of spaces alone is blank;
  // a tab and 0x7F both count as control characters.
  struct Case {
    std::string client, conversation;
    bool ok;
  } cases[] = {
      {std::string(128, 'c'), std::string(512, 'v'), true},
      {std::string(129, 'c'), "v", false},
      {"c", std::string(513, 'v'), false},
      {"   ", "v", false},
      {" a ", "v", true},
      {"a\tb", "v", false},
      {"c", "conv\x7f", false},
      {"c", "", false},
  };
  for (const auto& c : cases) {
    auto r = session::validate_mcp_session_binding({c.client, c.conversation});
    EXPECT_EQ(r.has_value(), c.ok) << c.client.size() << "/" << c.conversation;
    // Every refused row must give the same text, whichever field or rule it broke.
    if (!r) {
      EXPECT_EQ(r.error().display(), "invalid input: invalid MCP client/conversation identity");
    }
  }
}

TEST(McpSessionBindingCheck, SecretBeforeIdentity) {
  // The tab in the client breaks the identity rule too, so the RuleViolation kind proves that the
  // sensitive screen ran before it.
  auto r = session::validate_mcp_session_binding({"c\t", "password = hunter2x"});
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_TRUE(r.error().text.starts_with("sensitive content is not accepted"));
}

TEST(McpForms, SessionBinding) {
  EXPECT_EQ(codec::read<McpSessionBinding>(j(R"("abc")")).error().display(),
            "invalid type: string \"abc\", expected struct McpSessionBinding");
  // A record may also be read from an array, taken by position; it then needs exactly as many
  // elements as the record has fields, and too few and too many give different messages.
  EXPECT_EQ(codec::read<McpSessionBinding>(j(R"(["a"])")).error().display(),
            "invalid length 1, expected struct McpSessionBinding with 2 elements");
  EXPECT_EQ(codec::read<McpSessionBinding>(j(R"(["a","b","c"])")).error().display(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(codec::read<McpSessionBinding>(j(R"({"client":"a"})")).error().display(),
            "missing field `conversation`");
  // An unknown member is an error rather than being skipped, even when all the fields are present.
  EXPECT_EQ(
      codec::read<McpSessionBinding>(j(R"({"client":"a","conversation":"b","extra":1})")).error().display(),
      "unknown field `extra`, expected `client` or `conversation`");
  auto b = codec::read<McpSessionBinding>(j(R"({"client":"a","conversation":"b"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(json::compact(codec::to_json(*b)), R"({"client":"a","conversation":"b"})");
}

// Gives a wait object with the fields from id to status filled in. The caller supplies the rest as
// text that starts with a comma, and must include created_at and revision for the read to succeed.
std::string wait_text(std::string_view members) {
  return std::string(
             R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","client":"c","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)") +
         R"("checkpoint_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","question":"q","status":"waiting")" +
         std::string(members) + "}";
}

TEST(McpForms, Wait) {
  // A negative created_at is accepted because the field is signed, while the same -5 as a revision
  // is refused below. The missing reply is not an error, as it is optional.
  auto w = codec::read<McpWait>(j(wait_text(R"(,"created_at":-5,"revision":1)")));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->reply);
  EXPECT_EQ(w->created_at, -5);
  // Writing and reading back must give an equal record, including the absent reply.
  EXPECT_EQ(*codec::read<McpWait>(codec::to_json(*w)), *w);
  EXPECT_EQ(codec::read<McpWait>(j(wait_text(R"(,"created_at":1,"revision":-5)"))).error().display(),
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(codec::read<McpWait>(j(wait_text(R"(,"created_at":1,"revision":1,"reply":7)"))).error().display(),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(codec::read<McpWait>(j(wait_text(R"(,"created_at":1,"revision":1,"zzz":7)"))).error().display(),
            "unknown field `zzz`, expected one of `id`, `client`, `session_id`, `checkpoint_id`, `question`, "
            "`status`, "
            "`reply`, `created_at`, `revision`");
  // The id has 25 characters, one short of a ULID, and the array has only two of nine elements.
  // The bare "invalid length" shows that the bad id is reported before the short array is noticed.
  EXPECT_EQ(codec::read<McpWait>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FA","c"])")).error().display(),
            "invalid length");
}

TEST(McpForms, Operation) {
  std::string id = std::string(kId);
  // Only the last field, is_error, is left out. Being optional does not excuse it in the array
  // form, where a null must hold its place.
  std::string nine = "[\"" + id + R"(","c","r","t","f",1,2,"done",null])";
  EXPECT_EQ(codec::read<McpOperation>(j(nine)).error().display(),
            "invalid length 9, expected struct McpOperation with 10 elements");
  // With ten elements the read succeeds, and null in either of the last two places gives an empty
  // optional.
  auto op = codec::read<McpOperation>(j("[\"" + id + R"(","c","r","t","f",1,2,"done",null,null])"));
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->result);
  EXPECT_FALSE(op->is_error);
  // The object is left without its closing brace so that each use below can end it or first add
  // is_error. In the keyed form that member may be missing.
  std::string keyed = R"({"id":")" + id +
                      R"(","client":"c","request_id":"r","tool":"t","fingerprint":"f","expected_revision":1,)"
                      R"("started_revision":2,"status":"done","result":{"a":[1]})";
  auto withres = codec::read<McpOperation>(j(keyed + "}"));
  ASSERT_TRUE(withres);
  EXPECT_EQ(json::compact(*withres->result), R"({"a":[1]})");
  EXPECT_EQ(codec::read<McpOperation>(j(keyed + R"(,"is_error":"true"})")).error().display(),
            "invalid type: string \"true\", expected a boolean");
}

}  // namespace
}  // namespace kiv::core::session

namespace kiv::core::session {
namespace {

// A wait without a reply keeps the member, as null, in its value form.
TEST(McpForms, WaitWithoutReplyWritesNull) {
  auto w = codec::read<McpWait>(j(wait_text(R"(,"created_at":1,"revision":2)")));
  ASSERT_TRUE(w);
  // Reading accepts a missing reply, but writing states it, so the output has the same members
  // whether or not a reply has come.
  const Json value = codec::to_json(*w);
  ASSERT_TRUE(value.contains("reply"));
  EXPECT_TRUE(value["reply"].is_null());
  // The text form also keeps the layout order, with reply between status and created_at.
  EXPECT_NE(codec::to_text(*w).find(R"("status":"waiting","reply":null,"created_at":1)"), std::string::npos);
}

}  // namespace
}  // namespace kiv::core::session
