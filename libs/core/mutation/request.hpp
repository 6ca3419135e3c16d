// The pure rules that decide whether a mutation request may exist at all,
// and the name of the one operation it performs.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/time.hpp"

namespace kiv::core::mutation {

inline constexpr size_t kMaxIntentBytes = 4096;
inline constexpr size_t kMaxPatchBytes = 65536;
inline constexpr std::string_view kPatchSizeRule = "proposal patch exceeds 64 KiB";

// A request may never replace its target's identity or source binding.
inline constexpr std::array<std::string_view, 7> kReservedChangeKeys{
    "id", "meta", "revision", "source_id", "project_id", "source_ref", "external_key"};

// In order, first failure wins: text the JSON reader would refuse
// (json::check_readable); secret screen of the whole request; version 1
// and a bounded intent; a nonempty object of changes; no blank or reserved
// change key; compact text at most 64 KiB; a work action only on a work item,
// checked against its patch; a host edit (valid, never beside a work action,
// its action's own demands); an exact indexed target. The clock serves only
// the ordinary-confirmation checks, which refuse times in the future.
Status validate_request(const MutationPatch& patch, const Clock& clock = system_clock());

// "update_fields" without a work action (a host edit included), else
// "work.<action>", e.g. "work.reopen".
std::string_view operation_name(const MutationPatch& patch);

}  // namespace kiv::core::mutation
