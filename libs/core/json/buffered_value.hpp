// One JSON value held as it stood in the text (TextReader::buffered_value): an object's entries in text
// order, a key given twice kept twice, and integers kept apart as unsigned or negative from floating point
// numbers. Readers that must look a whole value over before they know how to read it (a record whose tag
// may stand anywhere) hold it this way.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"

namespace kiv::core::json {

struct BufferedMember;

struct BufferedValue {
  using Array = std::vector<BufferedValue>;
  using Object = std::vector<BufferedMember>;
  // null, boolean, unsigned integer, negative integer, floating point, string, array, object.
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> value;

  // As a free JSON value: an object's keys in byte order, a key given twice keeping its later value.
  Json to_json() const;
  // The same, its strings moved out.
  Json take_json();
  bool operator==(const BufferedValue&) const;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  bool is_array() const { return std::holds_alternative<Array>(value); }
  bool is_object() const { return std::holds_alternative<Object>(value); }
  Array& array() { return std::get<Array>(value); }
  Object& object() { return std::get<Object>(value); }
  const Object& object() const { return std::get<Object>(value); }
};

struct BufferedMember {
  std::string key;
  BufferedValue value;
  bool operator==(const BufferedMember&) const = default;
};

}  // namespace kiv::core::json
