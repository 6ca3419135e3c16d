/*
 * Parses stored JSON for the readers of projected rows: lists of texts, and single payloads that
 * must pass a review.
 */
#include "store/projection/projected_payload.hpp"

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"

namespace kiv::store::projection {

core::Result<std::vector<core::Json>> read_json_texts(const std::vector<std::string>& texts) {
  std::vector<core::Json> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    KIV_TRY_ASSIGN(core::Json value, core::json::parse(text));
    values.push_back(std::move(value));
  }
  return values;
}

namespace detail {

// Keeps a Json error as it is; another kind is rewrapped with its text, or its display form when
// that is empty.
core::Error as_json_error(core::Error error) {
  if (error.kind == core::ErrorKind::Json) return error;
  return core::Error::json(error.text.empty() ? error.display() : error.text);
}

core::Result<core::Json> parse_reviewed_payload(std::string_view payload_json,
                                                const ProjectionReviewCheck& review) {
  KIV_TRY_ASSIGN(core::Json payload, core::json::parse(payload_json));
  // Asked before the object test, so a refused array gives ContextIncomplete, and the type error
  // sees only reviewed payloads.
  if (!review(payload))
    return core::fail(core::Error::context_incomplete(std::string(kUnreviewedProjectionMessage)));
  if (!payload.is_object()) {
    return core::fail(core::codec::invalid_type(payload, "a map"));
  }
  return payload;
}

}  // namespace detail
}  // namespace kiv::store::projection
