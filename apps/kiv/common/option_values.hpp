// Option values chosen from a fixed set of words: the kind of object that
// `object show` reads, the entity kind of a proposal, the proposal status
// filter and the outcome with which a session ends. Words match exactly,
// letter case included; aliases select a value but are never listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"

namespace kiv::cli::inline common {

enum class ObjectKind : uint8_t { Goal, Plan, Rule, WorkItem, Checkpoint };
enum class EntityKind : uint8_t { Goal, Plan, Rule, WorkItem, Decision, Evidence };
enum class ProposalStatus : uint8_t { Draft, Ready, Approved, Applied, Conflict, Rejected, Failed };
enum class SessionEndOutcome : uint8_t { Ended, Interrupted, Incomplete };

namespace option_words {
inline constexpr std::string_view kWorkItemAliases[] = {"work_item", "work-item"};
}  // namespace option_words

// Word tables in value order, for options of kind Word.
inline constexpr core::args::Word kObjectKindWords[] = {
    {"goal"}, {"plan"}, {"rule"}, {"work", option_words::kWorkItemAliases}, {"checkpoint"}};
inline constexpr core::args::Word kEntityKindWords[] = {
    {"goal"}, {"plan"}, {"rule"}, {"work", option_words::kWorkItemAliases}, {"decision"}, {"evidence"}};
inline constexpr core::args::Word kProposalStatusWords[] = {
    {"draft"}, {"ready"}, {"approved"}, {"applied"}, {"conflict"}, {"rejected"}, {"failed"}};
inline constexpr core::args::Word kSessionEndOutcomeWords[] = {{"ended"}, {"interrupted"}, {"incomplete"}};

// The value a word selects (its name or an alias), or absent.
std::optional<ObjectKind> parse_object_kind(std::string_view word);
std::optional<EntityKind> parse_entity_kind(std::string_view word);
std::optional<ProposalStatus> parse_proposal_status(std::string_view word);
std::optional<SessionEndOutcome> parse_end_outcome(std::string_view word);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on

namespace kiv::core::codec {
// By the words of their tables, so that the generic reader reads what the parser chose.
KIV_ENUM(cli::ObjectKind, "goal", "plan", "rule", "work", "checkpoint");
KIV_ENUM(cli::EntityKind, "goal", "plan", "rule", "work", "decision", "evidence");
KIV_ENUM(cli::ProposalStatus, "draft", "ready", "approved", "applied", "conflict", "rejected", "failed");
}  // namespace kiv::core::codec

namespace kiv::cli::inline common {
template <class Enum, size_t N>
constexpr bool names_its_words(const core::args::Word (&words)[N]) {
  const auto& names = core::codec::EnumTraits<Enum>::names;
  if (names.size() != N) return false;
  for (size_t i = 0; i < N; ++i)
    if (names[i] != words[i].name) return false;
  return true;
}
static_assert(names_its_words<ObjectKind>(kObjectKindWords));
static_assert(names_its_words<EntityKind>(kEntityKindWords));
static_assert(names_its_words<ProposalStatus>(kProposalStatusWords));
// clang-format off
}  // namespace kiv::cli::common
// clang-format on
