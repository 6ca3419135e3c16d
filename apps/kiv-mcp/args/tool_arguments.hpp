// The one way every tool reads its arguments into its record: the record's
// reader, any mismatch the one schema error. The executor has capped the
// arguments' size and screened them for secrets once, before any tool reads
// them (hub/executor.hpp). A record both programs read holds members only the command line gives
// (its layout says so on each, core/codec/published_form.hpp): a tool's
// arguments that name one are refused as a member the record does not have,
// and an array longer than the published members as too long. A member the
// tool requires where the command line may leave it out (.tool_required()) is
// refused when absent or null, as a required member. Its message stays that
// one text; its details name the first member that failed and what the schema
// takes there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/published_form.hpp"
#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::mcp::args {

inline constexpr std::string_view kSchemaMismatch = "tool arguments do not match the tool schema";

// The schema error for arguments that did not read: `reading` is the
// reader's error, whose account of the member goes into the details.
core::Error schema_mismatch(const core::Error& reading);

// InvalidInput `message` for the member `member` of a call's arguments,
// which holds `given` where only an identifier (a ULID) belongs, with the
// details the record's reader gives such a value.
core::Error not_an_identifier(std::string message, std::string_view member, const core::Json& given);

// A rule's refusal `checked` of arguments whose `member` holds a time `observed_at` after the server's
// clock `now` (Unix milliseconds), which no schema can publish: the rule's own error, with the member and
// what it takes there in its details. Any other outcome is returned as it is.
core::Status not_after_clock(core::Status checked, std::string_view member, int64_t observed_at, int64_t now);

// The schema error for arguments that name a member of `command_line` (or give more elements than
// `published` holds), where the tool publishes the members `published`.
core::Status refuse_unpublished_members(const core::Json& arguments,
                                        const std::vector<std::string_view>& published,
                                        std::span<const std::string_view> command_line);

// The schema error for arguments that leave out a member of `required`, or give it as null; success for
// arguments of another shape than an object. `published` says what each member holds.
core::Status refuse_absent_required(const core::Json& arguments, std::span<const std::string_view> required,
                                    const std::vector<core::codec::FieldMeta>& published);

// The members a tool publishes of record T: its layout's fields (a flattened record's standing among them),
// less those only the command line gives, those the tool requires marked required. The tool's schema is
// made from them.
template <class T>
const std::vector<core::codec::FieldMeta>& published_fields() {
  return core::codec::published_form<T>().fields;
}

template <class T>
std::vector<std::string_view> published_members() {
  std::vector<std::string_view> keys;
  for (const core::codec::FieldMeta& field : published_fields<T>()) keys.push_back(field.key);
  return keys;
}

template <class T>
core::Result<T> read_tool_arguments(const core::Json& arguments) {
  const core::codec::PublishedForm& form = core::codec::published_form<T>();
  if (!form.command_line.empty())
    KIV_TRY(refuse_unpublished_members(arguments, published_members<T>(), form.command_line));
  core::Result<T> read = core::codec::read<T>(arguments);
  if (!read) return core::fail(schema_mismatch(read.error()));
  if (!form.tool_required.empty())
    KIV_TRY(refuse_absent_required(arguments, form.tool_required, form.fields));
  return read;
}

// The argument reader of a write whose arguments need no rule beyond their record's.
template <class T>
core::Status reads_as(const core::Json& arguments) {
  KIV_TRY(read_tool_arguments<T>(arguments));
  return {};
}

}  // namespace kiv::mcp::args
