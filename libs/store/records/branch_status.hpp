// The words of a work branch's stored `status`, declared once; the branch row's
// guards and every SQL text that sets or compares a branch's status read them
// here, below the branch areas that also re-export them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/branch/branch_close.hpp"
#include "core/codec/record_declaration.hpp"

namespace kiv::store::records {

enum class BranchStatus : uint8_t { Active, Merged, Abandoned };

}  // namespace kiv::store::records

namespace kiv::core::codec {

KIV_ENUM(store::records::BranchStatus, "active", "merged", "abandoned");

}  // namespace kiv::core::codec

namespace kiv::store::records {

// The stored word of a branch status; SQL that sets or compares a branch's status takes its word from here.
constexpr std::string_view branch_word(BranchStatus status) {
  return core::codec::enum_name(status);
}

// Whether a stored status text is exactly the given status's word (an unknown word is none of them).
constexpr bool branch_is(std::string_view status, BranchStatus expected) {
  return core::codec::enum_from_name<BranchStatus>(status) == expected;
}

// The status a closure leaves: a closed branch stores its outcome's word.
constexpr BranchStatus closed_status(core::branch::BranchCloseOutcome outcome) {
  return outcome == core::branch::BranchCloseOutcome::Merged ? BranchStatus::Merged : BranchStatus::Abandoned;
}

// Each closure outcome is the closed status of the same word.
static_assert([] {
  for (auto outcome : {core::branch::BranchCloseOutcome::Merged, core::branch::BranchCloseOutcome::Abandoned})
    if (core::codec::enum_name(outcome) != branch_word(closed_status(outcome))) return false;
  return true;
}());

}  // namespace kiv::store::records
