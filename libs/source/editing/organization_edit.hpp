// Organization facts of a YAML ledger (phase, scope, focus, next action): each is read from and
// written to an explicitly mapped JSON pointer, never a guessed one. Nothing here touches a file
// or the store; the edit returns the new text and proves that only the mapped leaves changed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::source::editing {

// Metadata field ("phase", "scope", "focus", "next_action") to JSON pointer text.
using OrganizationMapping = std::map<std::string, std::string>;
// Metadata field to its new value.
using OrganizationChanges = std::map<std::string, core::Json>;

struct OrganizationEdit {
  std::string text;
  core::Json before;  // one member per mapped field; null where the leaf is absent
  core::Json after;
};

// Checks the mapping against the ledger text and returns the current value of every mapped field.
core::Result<core::Json> plan_organization_edit(std::string_view text, const OrganizationMapping& mapping);

// The text with the changed fields set in place, and the mapped values before and after.
core::Result<OrganizationEdit> apply_organization_edit(std::string_view text,
                                                       const OrganizationMapping& mapping,
                                                       const OrganizationChanges& changes);

}  // namespace kiv::source::editing
