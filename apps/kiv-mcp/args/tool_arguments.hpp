// The one way every tool reads its arguments into its record: the secret
// screen over the whole value first, then the record's reader; any mismatch
// is the one schema error. Its message stays that one text; its details name
// the first member that failed and what the schema takes there.
#pragma once

#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::mcp::args {

inline constexpr std::string_view kSchemaMismatch = "tool arguments do not match the tool schema";

// The schema error for arguments that did not read: `reading` is the
// reader's error, whose account of the member goes into the details.
core::Error schema_mismatch(const core::Error& reading);

// InvalidInput `message` for the member `member` of a call's arguments,
// which holds `given` where only an identifier (a ULID) belongs, with the
// details the record's reader gives such a value.
core::Error not_an_identifier(std::string message, std::string_view member, const core::Json& given);

template <class T>
core::Result<T> read_tool_arguments(const core::Json& arguments) {
  KIV_TRY(core::secrets::reject_secret_value(arguments));
  core::Result<T> read = core::codec::read<T>(arguments);
  if (!read) return core::fail(schema_mismatch(read.error()));
  return read;
}

}  // namespace kiv::mcp::args
