#include "context/budget/o200k_unicode_classes.hpp"

#include <memory>

namespace kiv::context::budget {

namespace detail {

namespace {
constexpr std::uint32_t kCodePoints = 0x110000;
}

const std::uint8_t* code_point_class_table() {
  static const std::unique_ptr<std::uint8_t[]> table = [] {
    auto t = std::make_unique<std::uint8_t[]>(kCodePoints);
    for (std::size_t i = 0; i < kClassRunCount; ++i) {
      std::uint32_t end = i + 1 < kClassRunCount ? kClassRuns[i + 1].first : kCodePoints;
      for (std::uint32_t cp = kClassRuns[i].first; cp < end; ++cp) t[cp] = kClassRuns[i].cls;
    }
    return t;
  }();
  return table.get();
}

}  // namespace detail

std::uint8_t code_point_class(std::uint32_t cp) {
  return cp < 0x110000 ? detail::code_point_class_table()[cp] : 0;
}

}  // namespace kiv::context::budget
