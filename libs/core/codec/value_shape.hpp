// What a record's field holds, as a description of its values would say it:
// text, a number, a flag, a list or map of something, an enumeration's names,
// a nested record's fields. The engine gives every field made by field<>() its
// shape (record_layout.hpp), read by those who describe a record's values to
// others, such as a tool's input schema; reading and writing never look at it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kiv::core::codec {

struct FieldMeta;

struct ValueShape {
  enum class Kind : uint8_t {
    // A field whose codec the shape does not know (a kind tag of a record of its own).
    Unknown,
    // Any JSON value.
    Any,
    String,
    Integer,
    Number,
    Boolean,
    // std::vector of `element`.
    List,
    // std::map from text to `element`.
    Map,
    // An enumeration: one of `names`.
    Enum,
    // A record: `fields`.
    Record,
    // A tagged record: one of its variants, named by its tag.
    Tagged,
  };
  Kind kind = Kind::Unknown;
  // std::optional (or BoxedOptional) of the shape: null or absent is none.
  bool optional = false;
  // Text that holds a ULID (AsUlid).
  bool ulid = false;
  const ValueShape* element = nullptr;
  std::span<const std::string_view> names;
  // A record's fields in their declared order.
  std::vector<FieldMeta> (*fields)() = nullptr;
};

}  // namespace kiv::core::codec
