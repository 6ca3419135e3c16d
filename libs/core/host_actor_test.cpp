/*
 * Pins how an actor is written to JSON and read back: the key order of each written form, the
 * shapes accepted, and the exact error text for those refused. Table rows go through parsed and
 * then read_outcome, which reduces a read to one string, so a row can expect either an origin or
 * an error.
 */
#include "core/host_actor.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace kiv::core {
namespace {

// After a syntax error the test is marked failed and goes on with a null value instead of
// dereferencing an empty result.
Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// A successful read is reported by its origin alone, so the table does not notice a wrong host or
// subject; the round trip in ValueSortsTextsDeclare compares whole actors.
std::string read_outcome(std::string_view text) {
  auto actor = codec::read<HostActor>(parsed(text));
  if (!actor) return actor.error().display();
  return std::string(codec::enum_name(actor->origin));
}

// The value form sorts its keys; the texts keep the declared order host, subject, origin.
TEST(HostActorForms, ValueSortsTextsDeclare) {
  const HostActor actor{"codex", "alice", HostEditOrigin::DelegatedAgent};
  EXPECT_EQ(json::compact(codec::to_json(actor)),
            R"({"host":"codex","origin":"delegated_agent","subject":"alice"})");
  EXPECT_EQ(codec::to_text(actor), R"({"host":"codex","subject":"alice","origin":"delegated_agent"})");
  EXPECT_EQ(codec::to_pretty_text(actor),
            "{\n  \"host\": \"codex\",\n  \"subject\": \"alice\",\n  \"origin\": \"delegated_agent\"\n}");
  // The two texts differ in key order, and both must read back to an equal actor.
  for (const std::string& text : {codec::to_text(actor), json::compact(codec::to_json(actor))})
    EXPECT_EQ(*codec::read_text<HostActor>(text), actor) << text;
}

// An array is read by position in the declared order, and an origin may be a plain name or an
// object whose single key is the name with null as its value. Names are case-sensitive. With both
// host and subject absent, the error names host, the first declared.
TEST(HostActorForms, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string expected;  // the origin read, or the error
  } cases[] = {
      {R"({"host":"h","subject":"s","origin":"ai_accepted"})", "ai_accepted"},
      {R"({"origin":"human","subject":"s","host":"h"})", "human"},
      {R"({"host":"h","subject":"s","origin":{"delegated_agent":null}})", "delegated_agent"},
      {R"(["h","s","human"])", "human"},
      {R"(["h","s",{"human":null}])", "human"},
      {R"(["h","s"])", "invalid length 2, expected struct HostActor with 3 elements"},
      {R"(["h","s","human",1])", "invalid length 4, expected fewer elements in array"},
      {R"({"host":"h","subject":"s","origin":"human","role":"x"})",
       "unknown field `role`, expected one of `host`, `subject`, `origin`"},
      {R"({"host":"h","origin":"human"})", "missing field `subject`"},
      {R"({"origin":"human"})", "missing field `host`"},
      {R"({"host":"h","subject":"s","origin":"Human"})",
       "unknown variant `Human`, expected one of `human`, `ai_accepted`, `delegated_agent`"},
      {R"({"host":"h","subject":"s","origin":{"human":null,"ai_accepted":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"host":"h","subject":"s","origin":{}})", "invalid value: map, expected map with a single key"},
      {R"({"host":"h","subject":"s","origin":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"host":1,"subject":"s","origin":"human"})", "invalid type: integer `1`, expected a string"},
      {R"(null)", "invalid type: unit value, expected struct HostActor"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kiv::core
