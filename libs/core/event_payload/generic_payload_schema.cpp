/*
 * Builds the JSON Schema document that describes a generic event payload. Small helpers each
 * produce the schema of one kind of member (bounded text, object reference, counter, string list),
 * and generic_payload_schema assembles them under their names and closes the object. The code
 * keeps no state between calls. The same names and limits appear in the append check, so both have
 * to change together.
 */
#include "core/event_payload/generic_payload_schema.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/json/object_of.hpp"

namespace kiv::core::event_payload {
namespace {

using json::object_of;

// The 1 MiB total is stated in words only, since JSON Schema has no keyword for the encoded size
// of a document.
constexpr std::string_view kDescription =
    "Generic payload schema v1. Encoded JSON is limited to 1 MiB. Fields are observations, never lifecycle "
    "authority; body/stdout/stderr are excluded from default context and search.";

// Limits are UTF-8 bytes (the append rules count bytes); the description says so
// because JSON Schema's maxLength counts characters.
Json text_property(std::uint64_t max_bytes) {
  // A 4096-letter text of two-byte characters passes maxLength 4096 yet takes 8192 bytes, which
  // the append check refuses.
  return object_of({{"type", "string"},
                    {"maxLength", max_bytes},
                    {"description", fmt::format("At most {} UTF-8 bytes.", max_bytes)}});
}

Json object_reference_property() {
  // Equal minimum and maximum fix the length at 26, the length of a ULID's text form. Whether the
  // object exists can only be said in the description.
  return object_of({{"type", "string"},
                    {"minLength", 26u},
                    {"maxLength", 26u},
                    {"description", "ULID of an existing object in this project."}});
}

Json counter_property() {
  return object_of({{"type", "integer"}, {"minimum", 0u}});
}

Json string_list_property(std::uint64_t max_items, std::uint64_t max_item_bytes) {
  return object_of({{"type", "array"},
                    {"maxItems", max_items},
                    {"items", object_of({{"type", "string"}, {"maxLength", max_item_bytes}})}});
}

}  // namespace

Json generic_payload_schema() {
  constexpr std::pair<std::string_view, std::uint64_t> kTexts[] = {
      {"status", 128},  {"tool", 256},       {"operation", 256}, {"error_code", 128}, {"command", 4096},
      {"report", 4096}, {"detail", 1048576}, {"body", 1048576},  {"stdout", 1048576}, {"stderr", 1048576},
  };
  // Member order here does not matter to the golden text, where keys come out sorted.
  Json properties = Json::object();
  for (const auto& [name, max_bytes] : kTexts) properties[std::string(name)] = text_property(max_bytes);
  for (const char* name : {"source_id", "artifact_id", "checkpoint_id", "evidence_id"})
    properties[name] = object_reference_property();
  // Negative exit codes are real (signals, Windows status codes): no lower bound.
  properties["exit_code"] = object_of({{"type", "integer"}});
  for (const char* name : {"duration_ms", "count", "attempt"}) properties[name] = counter_property();
  properties["tags"] = string_list_property(32, 128);
  properties["changed_entities"] = string_list_property(256, 512);
  properties["metrics"] = object_of(
      {{"type", "object"},
       {"maxProperties", 32u},
       {"propertyNames",
        object_of(
            {{"type", "string"}, {"minLength", 1u}, {"maxLength", 64u}, {"pattern", "^[A-Za-z0-9_.-]+$"}})},
       {"additionalProperties", object_of({{"type", "number"}})}});
  // There is no "required" list, so an empty object is valid; additionalProperties false refuses
  // unlisted names.
  return object_of({{"type", "object"},
                    {"properties", std::move(properties)},
                    {"additionalProperties", false},
                    {"description", kDescription}});
}

}  // namespace kiv::core::event_payload
