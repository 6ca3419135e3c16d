/*
 * Pins the published schema in two ways: one test compares the whole compact text with a golden
 * string, the other looks up single limits. The first catches any change at all, down to a word in
 * a description, while the second shows by name which promise to clients was broken. A deliberate
 * schema change therefore means editing kGolden, and the member count or description length when
 * those move too.
 */
#include "core/event_payload/generic_payload_schema.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::core::event_payload {
namespace {

// Clients validate against these exact bytes; reviewed against the published
// table of members and limits.
constexpr const char* kGolden =
    R"({"additionalProperties":false,)"
    R"("description":"Generic payload schema v1. Encoded JSON is limited to 1 MiB. Fields are observations, never lifecycle authority; body/stdout/stderr are excluded from default context and search.",)"
    R"("properties":{"artifact_id":{"description":"ULID of an existing object in this project.","maxLength":26,)"
    R"("minLength":26,"type":"string"},"attempt":{"minimum":0,"type":"integer"},)"
    R"("body":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("changed_entities":{"items":{"maxLength":512,"type":"string"},"maxItems":256,"type":"array"},)"
    R"("checkpoint_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"command":{"description":"At most 4096 UTF-8 bytes.","maxLength":4096,"type":"string"},)"
    R"("count":{"minimum":0,"type":"integer"},"detail":{"description":"At most 1048576 UTF-8 bytes.",)"
    R"("maxLength":1048576,"type":"string"},"duration_ms":{"minimum":0,"type":"integer"},)"
    R"("error_code":{"description":"At most 128 UTF-8 bytes.","maxLength":128,"type":"string"},)"
    R"("evidence_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"exit_code":{"type":"integer"},"metrics":{"additionalProperties":{"type":"number"},)"
    R"("maxProperties":32,"propertyNames":{"maxLength":64,"minLength":1,"pattern":"^[A-Za-z0-9_.-]+$",)"
    R"("type":"string"},"type":"object"},"operation":{"description":"At most 256 UTF-8 bytes.","maxLength":256,)"
    R"("type":"string"},"report":{"description":"At most 4096 UTF-8 bytes.","maxLength":4096,"type":"string"},)"
    R"("source_id":{"description":"ULID of an existing object in this project.","maxLength":26,"minLength":26,)"
    R"("type":"string"},"status":{"description":"At most 128 UTF-8 bytes.","maxLength":128,"type":"string"},)"
    R"("stderr":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("stdout":{"description":"At most 1048576 UTF-8 bytes.","maxLength":1048576,"type":"string"},)"
    R"("tags":{"items":{"maxLength":128,"type":"string"},"maxItems":32,"type":"array"},)"
    R"("tool":{"description":"At most 256 UTF-8 bytes.","maxLength":256,"type":"string"}},"type":"object"})";

// Compact output has no whitespace and sorted keys, so string equality is enough to compare whole
// documents. The adjacent raw literals of kGolden join into one string with no line breaks between
// them.
TEST(GenericPayloadSchema, WritesThePublishedDocumentEveryTime) {
  EXPECT_EQ(json::compact(generic_payload_schema()), kGolden);
  // Two separate calls must agree, which would fail if the builder kept or altered state between
  // them.
  EXPECT_EQ(json::compact(generic_payload_schema()), json::compact(generic_payload_schema()));
}

TEST(GenericPayloadSchema, KeepsTheLimitsClientsRelyOn) {
  const Json schema = generic_payload_schema();
  const Json& properties = schema.at("properties");
  // The 21 members are ten texts, four object references, three counters, exit_code, tags,
  // changed_entities and metrics.
  EXPECT_EQ(properties.size(), 21u);
  EXPECT_EQ(schema.at("additionalProperties"), false);
  // size() counts bytes, and the description is plain ASCII, so 177 is also its length in
  // characters.
  EXPECT_EQ(schema.at("description").get_ref<const std::string&>().size(), 177u);
  for (const char* name : {"detail", "body", "stdout", "stderr"})
    EXPECT_EQ(properties.at(name).at("description"), "At most 1048576 UTF-8 bytes.") << name;
  // Both bounds are checked because dropping either one would let a text of another length
  // through.
  for (const char* name : {"source_id", "artifact_id", "checkpoint_id", "evidence_id"}) {
    EXPECT_EQ(properties.at(name).at("minLength"), 26) << name;
    EXPECT_EQ(properties.at(name).at("maxLength"), 26) << name;
  }
  // Negative exit codes are valid outcomes.
  EXPECT_FALSE(properties.at("exit_code").contains("minimum"));
}

}  // namespace
}  // namespace kiv::core::event_payload
