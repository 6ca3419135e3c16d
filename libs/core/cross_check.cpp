#include "core/cross_check.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::core {

void cross_check_failed(std::string_view path, std::string_view difference) {
  fmt::print(stderr, "kiv: cross-check failed: {} differs from its slow twin: {}\n", path, difference);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kiv::core
