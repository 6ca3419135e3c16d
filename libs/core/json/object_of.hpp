// Builds a JSON object from {key, value} members without the copies and
// temporary arrays of nlohmann's initializer-list constructor: each value is
// moved straight into the map. Builders that run on every request (tool
// schemas, published documents) use it; the result is an ordinary Json map.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace kiv::core::json {

struct Member {
  std::string_view key;
  // initializer_list elements are const; mutable lets object_of move the value out.
  mutable Json value;
};

// A repeated key keeps its first value.
inline Json object_of(std::initializer_list<Member> members) {
  Json object(Json::value_t::object);
  auto& map = object.get_ref<Json::object_t&>();
  for (const Member& m : members) map.emplace(std::string(m.key), std::move(m.value));
  return object;
}

}  // namespace kiv::core::json
