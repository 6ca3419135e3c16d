// Record reading through the codec engine, on a few records that together use every field
// kind: ULIDs, enumerations, optional and defaulted fields, nested records, lists of records,
// any-JSON members, signed and unsigned integers, both the object and the array form, and a
// nested record flattened into its holder's object.
// A record that reads must write its value and text forms so that they read back the same, and
// reading from an rvalue must give what reading from a constant value gives.
#include <string>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/completion/completion_records.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/session/mcp_records.hpp"
#include "fuzz_target.hpp"

namespace codec = kiv::core::codec;
namespace json = kiv::core::json;
using kiv::core::Json;

namespace {

template <class R>
bool round_trip(const Json& value) {
  auto record = codec::read<R>(value);
  // Reading a value that is no longer needed moves out of it, and gives the same record or error.
  auto moved = codec::read<R>(Json(value));
  KIV_FUZZ_CHECK(moved.has_value() == record.has_value(), json::compact(value));
  if (record && moved) {
    KIV_FUZZ_CHECK(*moved == *record, json::compact(value));
  } else if (!record && !moved) {
    KIV_FUZZ_CHECK(moved.error().display() == record.error().display(), json::compact(value));
  }
  if (!record) {
    KIV_FUZZ_CHECK(!record.error().display().empty(), json::compact(value));
    return false;
  }
  Json written = codec::to_json(*record);
  auto again = codec::read<R>(written);
  KIV_FUZZ_CHECK(again.has_value(), json::compact(written) + " -> " + (again ? "" : again.error().display()));
  KIV_FUZZ_CHECK(*again == *record, json::compact(written));
  KIV_FUZZ_CHECK(json::json_equal(codec::to_json(*again), written), json::compact(written));
  // The text forms hold the same value as the value form, field order aside.
  for (const std::string& text : {codec::to_text(*record), codec::to_pretty_text(*record)}) {
    auto parsed = json::parse(text);
    KIV_FUZZ_CHECK(parsed.has_value() && json::json_equal(*parsed, written), text);
  }
  return true;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  auto value = json::parse(kiv::fuzz::as_text(data, size));
  if (!value) return 0;
  bool any = false;
  any |= round_trip<kiv::core::Evidence>(*value);
  any |= round_trip<kiv::core::SourceRef>(*value);
  any |= round_trip<kiv::core::completion::CompletionBinding>(*value);
  any |= round_trip<kiv::core::completion::CompletionInput>(*value);
  any |= round_trip<kiv::core::session::McpOperation>(*value);
  any |= round_trip<kiv::core::session::McpWait>(*value);
  any |= round_trip<kiv::core::WorkItem>(*value);
  any |= round_trip<kiv::core::Decision>(*value);
  return any ? 1 : 0;
}
