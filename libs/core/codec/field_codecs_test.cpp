// The key and word lists of the records and enumerations the store keeps as
// JSON: which records skip a key they do not know and which refuse it, and
// which words each enumeration accepts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/compaction/compaction_records.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/proposal.hpp"
#include "core/names.hpp"
#include "core/secrets/sensitive_category.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core::codec {
namespace {

// The record is written and read by its own codec, so the outcome turns on how its layout treats a
// key it does not know: one that skips gives the same record back, one that refuses gives an
// error.
template <class T>
Result<T> round_trip_with_extra_key(const T& record) {
  Json value = codec::to_json(record);
  value["zz_extra"] = 1;
  return codec::read<T>(value);
}

// The reading error of the record with an extra key, or "(read)".
template <class T>
std::string extra_key_error(const T& record) {
  auto read = round_trip_with_extra_key(record);
  return read ? "(read)" : read.error().text;
}

TEST(StoreFieldCodecs, UnknownKeysSkippedOrRefused) {
  // One valid ULID serves every id: a stored object's members are read in key order, so a bad id
  // would be reported before `zz_extra` and hide the refusal under test.
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  SourceRef ref{.source_id = id, .locator = "a.md", .source_revision = 1, .source_fingerprint = "f"};
  GitRefBinding git{"main", std::nullopt, std::string(40, 'a'), "/repo", 5};
  DecisionAdoption adoption{.version = 1, .candidate = {.source_id = id}};
  workstream::Workstream workstream{.id = id, .project_id = id};
  compaction::CompactionUsage usage;

  // Comparing the whole record shows that the extra key was passed over and that nothing else was
  // lost.
  EXPECT_EQ(*round_trip_with_extra_key(ref), ref);
  const std::pair<const char*, std::string> refused[] = {
      {"GitRefBinding", extra_key_error(git)},
      {"DecisionAdoption", extra_key_error(adoption)},
      {"Workstream", extra_key_error(workstream)},
      {"CompactionUsage", extra_key_error(usage)},
  };
  // Searching backwards from position 0 can match only at the very start, so 0 means the message
  // begins with this text. The list of expected keys after it is left unchecked, and a record that
  // was read after all fails here as "(read)".
  for (const auto& [record, error] : refused)
    EXPECT_EQ(error.rfind("unknown field `zz_extra`", 0), 0u) << record << ": " << error;
  EXPECT_EQ(*codec::read<GitRefBinding>(codec::to_json(git)), git);
}

TEST(StoreFieldCodecs, EnumerationsTakeTheExactLowerCaseWords) {
  EXPECT_EQ(*codec::read<secrets::SensitiveCategory>(Json("environment_dump")),
            secrets::SensitiveCategory::EnvironmentDump);
  // The one-key map form: the key names the word and its value must be null.
  EXPECT_EQ(*codec::read<secrets::SensitiveCategory>(*json::parse(R"({"private_prompt":null})")),
            secrets::SensitiveCategory::PrivatePrompt);
  EXPECT_EQ(codec::to_json(secrets::SensitiveCategory::LabelledValue), "labelled_value");
  EXPECT_EQ(*codec::read<WorkStatus>(Json("draft")), WorkStatus::Draft);
  EXPECT_EQ(*codec::read<mutation::ProposalStatus>(Json("failed")), mutation::ProposalStatus::Failed);

  // Words are compared byte by byte, so one capital is enough to refuse.
  EXPECT_EQ(
      codec::read<secrets::SensitiveCategory>(Json("Credential")).error().text,
      "unknown variant `Credential`, expected one of `credential`, `labelled_value`, `environment_dump`, "
      "`private_prompt`");
  EXPECT_FALSE(codec::read<WorkStatus>(Json("IN_PROGRESS")));
  // Nothing is trimmed first, so the trailing space makes this another word.
  EXPECT_FALSE(codec::read<DecisionStatus>(Json("accepted ")));
  EXPECT_FALSE(codec::read<workstream::WorkstreamState>(Json("retired")));
}

}  // namespace
}  // namespace kiv::core::codec
