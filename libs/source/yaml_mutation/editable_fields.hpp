// Which record fields a plain field edit may write. Identity, lifecycle and verification facts
// change only through the action that owns them: a work action, or a host edit that activates a
// draft or confirms an ordinary completion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/mutation/mutation_records.hpp"

namespace kiv::source::yaml_mutation {

// Exact, case-sensitive membership in the editable table of `kind`.
bool is_editable_field(core::EntityKind kind, std::string_view field);

// Whether `proposal` may write `field` of its target.
bool proposal_field_allowed(const core::mutation::MutationPatch& proposal, std::string_view field);

// The first member name of `changes` (in byte order) that `proposal` may not write.
std::optional<std::string> first_disallowed_field(const core::Json& changes,
                                                  const core::mutation::MutationPatch& proposal);

}  // namespace kiv::source::yaml_mutation
