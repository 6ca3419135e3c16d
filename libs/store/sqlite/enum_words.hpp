// The words of an enumeration (KIV_ENUM) as SQL text: the only way a fixed
// word set enters a statement's text, so no caller's text ever does.
#pragma once

#include <initializer_list>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::store::sqlite {

// "'a','b'": the words of `values` in order, quoted, for an `IN (...)` list.
template <core::codec::CodecEnum E>
std::string quoted_words(std::initializer_list<E> values) {
  std::string out;
  for (const E value : values) {
    if (!out.empty()) out += ',';
    out.append(1, '\'').append(core::codec::enum_name(value)).append(1, '\'');
  }
  return out;
}

}  // namespace kiv::store::sqlite
