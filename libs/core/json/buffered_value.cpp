#include "core/json/buffered_value.hpp"

namespace kiv::core::json {

Json BufferedValue::to_json() const {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Array>) {
          Json a = Json::array();
          for (const BufferedValue& e : v) a.push_back(e.to_json());
          return a;
        } else if constexpr (std::is_same_v<V, Object>) {
          Json o = Json::object();
          for (const BufferedMember& m : v) o[m.key] = m.value.to_json();
          return o;
        } else {
          return Json(v);
        }
      },
      value);
}

bool BufferedValue::operator==(const BufferedValue& other) const {
  return value == other.value;
}

}  // namespace kiv::core::json
