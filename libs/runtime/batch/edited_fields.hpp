// The field names of a host field save or a work edit: whether every name is
// an editable field of the record, and the values the edit replaces.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/ledger.hpp"

namespace kiv::runtime::batch {

// True when some requested name (ascending) is not an editable field of `kind`;
// false for no names.
bool has_unsupported_field(const std::vector<std::string>& names, core::EntityKind kind);

// Each edited name with a copy of the work item's current value under exactly
// that key, or null when the item has no such key.
std::map<std::string, core::Json> current_field_values(const std::vector<std::string>& names,
                                                       const core::Json& work_item);

}  // namespace kiv::runtime::batch
