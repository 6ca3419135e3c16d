// Record reading through the codec engine, on a few records that together use every field
// kind: ULIDs, enumerations, optional and defaulted fields, nested records, lists of records,
// any-JSON members, signed and unsigned integers, both the object and the array form, and a
// nested record flattened into its holder's object.
// A record that reads must write its value and text forms so that they read back the same, and
// reading from an rvalue must give what reading from a constant value gives. Reading straight from the
// text (read_screened_text) may give up, but when it answers it gives the record the long way reads; the
// one-pass reader (read_text) reads what the long way reads. A text the secret screen of projected reads
// lets through is one the classifier finds clean.
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/completion/completion_records.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/payload_screen.hpp"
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

// Says yes to every key, string and value.
class AnythingGoesScreen final : public codec::TextScreen {
 public:
  bool clean_key(std::string_view) override { return true; }
  bool clean_text(std::string_view) override { return true; }
  bool clean_value(const Json&) override { return true; }
};

// The one-pass text read against the long way: a record it reads, the long way reads the same (a key given
// twice: last wins); a text the long way reads with every key once, it reads too.
template <class R>
void text_read_agrees(std::string_view text, const kiv::core::Result<Json>& value) {
  auto direct = codec::read_text<R>(text);
  auto slow = value ? codec::read<R>(*value) : kiv::core::Result<R>(std::unexpected(value.error()));
  if (direct) {
    KIV_FUZZ_CHECK(slow.has_value(), std::string(text) + " -> " + (slow ? "" : slow.error().display()));
    KIV_FUZZ_CHECK(*slow == *direct, std::string(text));
  } else {
    KIV_FUZZ_CHECK(!direct.error().display().empty(), std::string(text));
  }
  if (slow && json::parse(text, {.duplicates = json::DuplicateKeys::Refuse}))
    KIV_FUZZ_CHECK(direct.has_value(), std::string(text) + " -> " + direct.error().display());
}

// Both readers that take text straight: each agrees with the long way.
template <class R>
void straight_reads_agree(std::string_view text, const kiv::core::Result<Json>& value) {
  text_read_agrees<R>(text, value);
  AnythingGoesScreen screen;
  auto fast = codec::read_screened_text<R>(text, screen);
  if (!fast) return;
  KIV_FUZZ_CHECK(value.has_value(), std::string(text));
  auto slow = codec::read<R>(*value);
  KIV_FUZZ_CHECK(slow.has_value(), std::string(text) + " -> " + (slow ? "" : slow.error().display()));
  KIV_FUZZ_CHECK(*slow == *fast, std::string(text));
  // Through the secret screen the projected reads use, a text it lets through is one the classifier
  // finds clean: that is why such a read may skip the review gate.
  kiv::core::secrets::PayloadScreen payload_screen;
  auto screened = codec::read_screened_text<R>(text, payload_screen);
  if (!screened) return;
  KIV_FUZZ_CHECK(*screened == *fast, std::string(text));
  KIV_FUZZ_CHECK(!kiv::core::secrets::classify_value(*value), std::string(text));
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view text = kiv::fuzz::as_text(data, size);
  auto value = json::parse(text);
  straight_reads_agree<kiv::core::Evidence>(text, value);
  straight_reads_agree<kiv::core::SourceRef>(text, value);
  straight_reads_agree<kiv::core::completion::CompletionBinding>(text, value);
  straight_reads_agree<kiv::core::completion::CompletionInput>(text, value);
  straight_reads_agree<kiv::core::session::McpOperation>(text, value);
  straight_reads_agree<kiv::core::session::McpWait>(text, value);
  straight_reads_agree<kiv::core::WorkItem>(text, value);
  straight_reads_agree<kiv::core::Decision>(text, value);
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
