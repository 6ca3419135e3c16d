// Maps keyed by short texts for the classifier's per-thread memos, looked up by view so that a hit
// allocates nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::core::secrets::internal {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextKeyedMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace kiv::core::secrets::internal
