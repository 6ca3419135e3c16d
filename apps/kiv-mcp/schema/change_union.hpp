// The `change` argument of the change preview and apply tools: one tagged
// record of the runtime's changes, published as the oneOf of its forms.
#pragma once

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// A oneOf of the work edit, create, batch and edit forms, each pinning `kind`
// with a bare `const` so that a well-formed change matches exactly one form.
Json change_union_schema();

}  // namespace kiv::mcp::schema
