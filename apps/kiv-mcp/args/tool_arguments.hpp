// The one way every tool reads its arguments into its record: the secret
// screen over the whole value first, then the record's reader; any mismatch
// is the one schema error, whose reader explanation the caller never sees.
#pragma once

#include <string_view>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::mcp::args {

inline constexpr std::string_view kSchemaMismatch = "tool arguments do not match the tool schema";

core::Error schema_mismatch();

template <class T>
core::Result<T> read_tool_arguments(const core::Json& arguments) {
  KIV_TRY(core::secrets::reject_secret_value(arguments));
  core::Result<T> read = core::codec::read<T>(arguments);
  if (!read) return core::fail(schema_mismatch());
  return read;
}

}  // namespace kiv::mcp::args
