// Reading members of a JSON view whose shape is not guaranteed: a member that
// is absent, or a step through something that is not an object, reads as
// nothing instead of throwing, so a view's readers never fail on its shape.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace kiv::runtime::response_view::internal {

// The member at the end of `path`, each step through an object; null when a
// step finds no object or no such key.
inline const core::Json* member_at(const core::Json& view, std::initializer_list<std::string_view> path) {
  const core::Json* at = &view;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// A copy of the member, or JSON null where there is none.
inline core::Json member_or_null(const core::Json& view, std::initializer_list<std::string_view> path) {
  const core::Json* member = member_at(view, path);
  return member ? *member : core::Json(nullptr);
}

inline bool is_true(const core::Json* member) {
  return member && member->is_boolean() && member->get<bool>();
}

inline bool is_text(const core::Json* member, std::string_view text) {
  return member && member->is_string() && member->get_ref<const std::string&>() == text;
}

}  // namespace kiv::runtime::response_view::internal
