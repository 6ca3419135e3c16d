/*
 * Turns an option's word into its enumeration value through one shared lookup, which relies on
 * each table listing its words in the order of the enumerators.
 */
#include "kiv/common/option_values.hpp"

#include <span>

#include "core/args/value_readers.hpp"

namespace kiv::cli::inline common {
namespace {

// The position of the selected word in its table is the enumeration value.
template <class Enum>
std::optional<Enum> value_of(std::span<const core::args::Word> words, std::string_view word) {
  const core::args::Word* found = core::args::find_word(words, word);
  if (found == nullptr) return std::nullopt;
  // An alias finds the entry that owns it: "work-item" stops at "work", entry 3 of
  // kObjectKindWords, which is ObjectKind::WorkItem.
  return static_cast<Enum>(found - words.data());
}

}  // namespace

std::optional<ObjectKind> parse_object_kind(std::string_view word) {
  return value_of<ObjectKind>(kObjectKindWords, word);
}

std::optional<EntityKind> parse_entity_kind(std::string_view word) {
  return value_of<EntityKind>(kEntityKindWords, word);
}

std::optional<ProposalStatus> parse_proposal_status(std::string_view word) {
  return value_of<ProposalStatus>(kProposalStatusWords, word);
}

// No static_assert in the header ties this table to its enumeration, so a change to either must
// keep the order in step.
std::optional<SessionEndOutcome> parse_end_outcome(std::string_view word) {
  return value_of<SessionEndOutcome>(kSessionEndOutcomeWords, word);
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
