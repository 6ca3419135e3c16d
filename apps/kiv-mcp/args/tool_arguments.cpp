/*
 * Builds the refusals that tool arguments meet before, during and after the codec reads them. The
 * member checks work on the raw JSON, because the finished record no longer tells an absent member
 * from a defaulted one.
 */
#include "kiv-mcp/args/tool_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/error_details.hpp"

namespace kiv::mcp::args {

core::Error schema_mismatch(const core::Error& reading) {
  return core::codec::mismatch_error(std::string(kSchemaMismatch), reading);
}

core::Status not_after_clock(core::Status checked, std::string_view member, int64_t observed_at,
                             int64_t now) {
  // A refusal whose time is not past the clock has another cause and keeps its own details. With
  // now at 1000, a refused 1001 is reported as over the limit and a refused 1000 is passed
  // through.
  if (checked || observed_at <= now) return checked;
  core::Error& refused = checked.error();
  return core::fail(core::Error::with_details(
      refused.kind, std::move(refused.text),
      core::SchemaMismatchDetails{std::string(member),
                                  fmt::format("at most {}, the server's clock in Unix milliseconds", now),
                                  fmt::format("integer `{}`", observed_at)}));
}

core::Status refuse_unpublished_members(const core::Json& arguments,
                                        const std::vector<std::string_view>& published,
                                        std::span<const std::string_view> command_line) {
  // Array elements carry no names, so length alone shows that one was given beyond the published
  // members.
  if (arguments.is_array() && arguments.size() > published.size())
    return core::fail(
        schema_mismatch(core::codec::invalid_length(arguments.size(), "fewer elements in array")));
  if (!arguments.is_object()) return {};
  for (std::string_view key : command_line)
    if (arguments.contains(key))
      return core::fail(schema_mismatch(core::codec::unknown_field(key, published)));
  return {};
}

core::Status refuse_absent_required(const core::Json& arguments, std::span<const std::string_view> required,
                                    const std::vector<core::codec::FieldMeta>& published) {
  if (!arguments.is_object()) return {};
  // Walks the published fields rather than `required`, so that the first failure reported follows
  // the record's order.
  for (const core::codec::FieldMeta& field : published) {
    if (std::find(required.begin(), required.end(), field.key) == required.end()) continue;
    const auto given = arguments.find(std::string(field.key));
    if (given == arguments.end()) return core::fail(schema_mismatch(core::codec::missing_field(field.key)));
    // A member the record holds as optional reads null; the tool requires it given.
    if (given->is_null()) {
      // A field may have no shape, so the pointer is tested before its kind is read.
      const bool text = field.shape && field.shape->kind == core::codec::ValueShape::Kind::String;
      return core::fail(schema_mismatch(core::codec::at_member(
          core::codec::invalid_type(*given, text ? "a string" : "a value"), field.key)));
    }
  }
  return {};
}

core::Error not_an_identifier(std::string message, std::string_view member, const core::Json& given) {
  // The message is copied here because it is moved into the final error below.
  core::Error reading = given.is_string() ? core::codec::not_a_ulid(core::Error::json(message),
                                                                    given.get_ref<const std::string&>())
                                          : core::codec::invalid_type(given, "a string");
  return core::codec::mismatch_error(std::move(message), core::codec::at_member(std::move(reading), member));
}

}  // namespace kiv::mcp::args
