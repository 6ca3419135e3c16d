// What a parsed JSON value holds on the heap, read from the capacities of what
// the parser built and counted in the allocator's blocks as
// json::parse_held_bytes counts them, for the tests and the fuzz target that
// hold the count to what a parse builds (bench/core_json_bench.cpp checks the
// blocks against the allocator itself).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/json/value.hpp"

namespace kiv::core::testing {

inline size_t allocator_block(size_t bytes) {
  const size_t chunk = std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15});
  return bytes >= 65536 ? chunk + 4096 : chunk;
}

inline size_t text_buffer_bytes(const std::string& text) {
  return text.capacity() > 15 ? allocator_block(text.capacity() + 1) : 0;
}

inline size_t held_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      const auto& list = value.get_ref<const Json::array_t&>();
      size_t n = 32 + (list.capacity() ? allocator_block(16 * list.capacity()) : 0);
      for (const Json& element : list) n += held_bytes(element);
      return n;
    }
    case Json::value_t::object: {
      size_t n = 64;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
        n += 96 + text_buffer_bytes(key) + held_bytes(member);
      return n;
    }
    case Json::value_t::string:
      return 48 + text_buffer_bytes(value.get_ref<const std::string&>());
    default:
      return 0;
  }
}

}  // namespace kiv::core::testing
