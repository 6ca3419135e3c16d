// The one way every tool reads its arguments into its record: the secret
// screen over the whole value first, then the record's reader; any mismatch
// is the one schema error. A record both programs read holds members only
// the command line gives (core/codec/published_form.hpp): a tool's arguments
// that name one are refused as a member the record does not have, and an
// array longer than the published members as too long. A member the tool requires where the command line
// may leave it out (KIV_TOOL_REQUIRED) is refused when absent or null, as a required member. Its message
// stays that one text; its details name the first member that failed and what the schema takes there.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/published_form.hpp"
#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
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
std::vector<core::codec::FieldMeta> published_fields() {
  std::vector<core::codec::FieldMeta> published;
  const auto publish = [&published](const core::codec::FieldMeta& field) {
    if (core::codec::command_line_only<T>(field.key)) return;
    published.push_back(field);
    if (core::codec::tool_required<T>(field.key)) published.back().presence = core::codec::Presence::Required;
  };
  for (const auto& field : core::codec::record_layout<T>().fields) {
    if (field.flattened) {
      for (const core::codec::FieldMeta& nested : field.nested_layout().fields) publish(nested);
    } else {
      publish(field);
    }
  }
  return published;
}

template <class T>
std::vector<std::string_view> published_members() {
  std::vector<std::string_view> keys;
  for (const core::codec::FieldMeta& field : published_fields<T>()) keys.push_back(field.key);
  return keys;
}

template <class T>
core::Result<T> read_tool_arguments(const core::Json& arguments) {
  KIV_TRY(core::secrets::reject_secret_value(arguments));
  if constexpr (!core::codec::CommandLineOnly<T>::keys.empty())
    KIV_TRY(
        refuse_unpublished_members(arguments, published_members<T>(), core::codec::CommandLineOnly<T>::keys));
  core::Result<T> read = core::codec::read<T>(arguments);
  if (!read) return core::fail(schema_mismatch(read.error()));
  if constexpr (!core::codec::ToolRequired<T>::keys.empty())
    KIV_TRY(refuse_absent_required(arguments, core::codec::ToolRequired<T>::keys, published_fields<T>()));
  return read;
}

}  // namespace kiv::mcp::args
