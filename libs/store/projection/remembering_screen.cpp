#include "store/projection/remembering_screen.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "core/cross_check.hpp"

namespace kiv::store::projection {

RememberingScreen::RememberingScreen(core::codec::TextScreen& screen)
    : screen_(screen),
      sets_(kSets),
      rooms_(std::make_unique_for_overwrite<char[]>(2 * kSets * kLongestRemembered)) {}

// The length and the first and last eight bytes: texts that recur in a listing differ from their
// neighbours there (ids and keys at their end, titles and paths at both), and reading them costs the same
// however long the text.
size_t RememberingScreen::set_of(std::string_view text) {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (text.size() >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + text.size() - 8, 8);
  } else {
    for (char c : text) head = head << 8 | static_cast<unsigned char>(c);
  }
  const uint64_t mixed = (head ^ std::rotl(tail, 29) ^ text.size()) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> (64 - kSetBits));
}

bool RememberingScreen::clean_text(std::string_view text) {
  if (text.empty() || text.size() > kLongestRemembered) return screen_.clean_text(text);
  const size_t at = set_of(text);
  Set& set = sets_[at];
  for (const uint8_t slot : {set.newer, static_cast<uint8_t>(1 - set.newer)}) {
    if (set.size[slot] != text.size() || std::memcmp(room(at, slot), text.data(), text.size()) != 0) continue;
    set.newer = slot;
    if constexpr (core::kCrossCheck) {
      // The text itself is never shown: the screen exists to keep such texts out of sight.
      if (!screen_.clean_text(text))
        core::cross_check_failed(
            "the remembered secret screen",
            fmt::format("a text of {} bytes it remembered clean is refused", text.size()));
    }
    return true;
  }
  if (!screen_.clean_text(text)) return false;
  const auto older = static_cast<uint8_t>(1 - set.newer);
  std::memcpy(room(at, older), text.data(), text.size());
  set.size[older] = static_cast<uint16_t>(text.size());
  set.newer = older;
  return true;
}

}  // namespace kiv::store::projection
