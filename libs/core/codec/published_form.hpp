// The form a tool publishes of a record that both programs read: the record's
// own keys, presence and defaults (its layout), less the members only the
// command line gives (a paging window, a read of the recorded state, a reply
// view), which the record names with KIV_COMMAND_LINE_ONLY beside its
// KIV_RECORD. Those members stand last in the layout, so that the tool's
// array form is the layout's first fields. A tool's schema leaves them out,
// and a tool's arguments that name one are refused as an unknown member.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kiv::core::codec {

template <class R>
struct CommandLineOnly {
  static constexpr std::array<std::string_view, 0> keys{};
};

template <class R>
constexpr bool command_line_only(std::string_view key) {
  for (std::string_view only : CommandLineOnly<R>::keys)
    if (only == key) return true;
  return false;
}

}  // namespace kiv::core::codec

// Names, inside namespace kiv::core::codec, the keys of a record's members that only the command line gives.
#define KIV_COMMAND_LINE_ONLY(Type, ...)                                               \
  template <>                                                                          \
  struct CommandLineOnly<Type> {                                                       \
    static constexpr std::array keys = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
