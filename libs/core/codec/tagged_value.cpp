/*
 * Both forms come down to an index into `names` and a copy without the tag, so the caller's value
 * is left as it was.
 */
#include "core/codec/tagged_value.hpp"

#include <fmt/format.h>

namespace kiv::core::codec {

Result<TaggedValue> read_tagged_value(const Json& v, std::string_view tag,
                                      const std::vector<std::string_view>& names, std::string_view name) {
  if (v.is_object()) {
    KIV_TRY_ASSIGN(size_t variant, read_tag(v, tag, names, name));
    // Taken out of the copy, since a strict variant record would refuse the tag as an unknown
    // field.
    Json rest = v;
    rest.erase(std::string(tag));
    return TaggedValue{variant, std::move(rest)};
  }
  if (!v.is_array()) return fail(invalid_type(v, fmt::format("internally tagged enum {}", name)));
  const auto& a = v.get_ref<const Json::array_t&>();
  if (a.empty()) return fail(missing_field(tag));
  if (!a.front().is_string()) return fail(invalid_type(a.front(), "a string"));
  const auto& word = a.front().get_ref<const std::string&>();
  // With "resolved" at index 0, ["resolved","why",["r"]] gives 0 and ["why",["r"]].
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == word) return TaggedValue{i, Json(Json::array_t(a.begin() + 1, a.end()))};
  return fail(unknown_variant(word, names));
}

}  // namespace kiv::core::codec
