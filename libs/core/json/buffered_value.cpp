#include "core/json/buffered_value.hpp"

#include <type_traits>

namespace kiv::core::json {

namespace {

// A held value as a free JSON value; from a value no longer needed (B not const) its strings are moved out.
template <class B>
Json as_json(B& held) {
  return std::visit(
      [](auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, BufferedValue::Array>) {
          Json a = Json::array();
          for (auto& e : v) a.push_back(as_json(e));
          return a;
        } else if constexpr (std::is_same_v<V, BufferedValue::Object>) {
          Json o = Json::object();
          for (auto& m : v) {
            if constexpr (std::is_const_v<B>)
              o[m.key] = as_json(m.value);
            else
              o[std::move(m.key)] = as_json(m.value);
          }
          return o;
        } else if constexpr (std::is_same_v<V, std::string> && !std::is_const_v<B>) {
          return Json(std::move(v));
        } else {
          return Json(v);
        }
      },
      held.value);
}

}  // namespace

Json BufferedValue::to_json() const {
  return as_json(*this);
}

Json BufferedValue::take_json() {
  return as_json(*this);
}

bool BufferedValue::operator==(const BufferedValue& other) const {
  return value == other.value;
}

}  // namespace kiv::core::json
