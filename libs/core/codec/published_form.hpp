// The form a tool publishes of a record that both programs read: the record's
// own keys, presence and defaults (its layout), less the members only the
// command line gives (a paging window, a read of the recorded state, a reply
// view), which the record names with KIV_COMMAND_LINE_ONLY beside its
// KIV_RECORD. Those members stand last in the layout, so that the tool's
// array form is the layout's first fields. A tool's schema leaves them out,
// and a tool's arguments that name one are refused as an unknown member.
//
// Two more lists beside it say where the tool's form asks more of a call than
// the command line does:
// - KIV_TOOL_ONLY names the members only the tool gives (a conversation to
//   bind, a branch selector, the fields of a draft the command line reads from
//   a file). No option of the command line fills one, so the command line
//   leaves it at its default; the layout must let it be absent
//   (`.defaulted()`, or an optional member).
// - KIV_TOOL_REQUIRED names the members the tool's schema requires and its
//   reader refuses when they are absent or null, which the layout leaves
//   defaulted or optional because the command line may leave them out (or,
//   for a tool-only member, never gives them).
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
struct ToolOnly {
  static constexpr std::array<std::string_view, 0> keys{};
};

template <class R>
struct ToolRequired {
  static constexpr std::array<std::string_view, 0> keys{};
};

namespace detail {
template <class Keys>
constexpr bool names_key(const Keys& keys, std::string_view key) {
  for (std::string_view named : keys)
    if (named == key) return true;
  return false;
}
}  // namespace detail

template <class R>
constexpr bool command_line_only(std::string_view key) {
  return detail::names_key(CommandLineOnly<R>::keys, key);
}

template <class R>
constexpr bool tool_only(std::string_view key) {
  return detail::names_key(ToolOnly<R>::keys, key);
}

template <class R>
constexpr bool tool_required(std::string_view key) {
  return detail::names_key(ToolRequired<R>::keys, key);
}

}  // namespace kiv::core::codec

// Names, inside namespace kiv::core::codec, the keys of a record's members that only the command line gives.
#define KIV_COMMAND_LINE_ONLY(Type, ...)                                               \
  template <>                                                                          \
  struct CommandLineOnly<Type> {                                                       \
    static constexpr std::array keys = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Names, inside namespace kiv::core::codec, the keys of a record's members that only the tool gives.
#define KIV_TOOL_ONLY(Type, ...)                                                       \
  template <>                                                                          \
  struct ToolOnly<Type> {                                                              \
    static constexpr std::array keys = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Names, inside namespace kiv::core::codec, the keys of a record's members that the tool requires while its
// layout lets the command line leave them out.
#define KIV_TOOL_REQUIRED(Type, ...)                                                   \
  template <>                                                                          \
  struct ToolRequired<Type> {                                                          \
    static constexpr std::array keys = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
