// The secret screen of one read of projected rows: another screen, with each text it found clean
// remembered for the rest of the read. The rows of one source repeat many texts byte for byte (the
// source's fingerprint, locator and id, status words), and the payload screen's answer depends on a
// text's bytes alone, so a text that comes back is answered clean without being screened again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::store::projection {

// Only clean answers are kept: a text the screen refuses is put to it each time it comes, and refused
// each time, so a read that gives up on a row gives up exactly as the screen alone would. Keys and whole
// values go straight to the screen. The memo is a fixed table of two-slot sets, picked by the text's
// length and its first and last bytes: a text seen once takes its set's older slot, a copy into room
// the table holds from the start, and a text that recurs keeps or wins back its slot at once. It
// lives as long as the read that owns it: nothing outlives the read.
class RememberingScreen final : public core::codec::TextScreen {
 public:
  // `screen` must answer by a text's bytes alone, and outlive this one.
  explicit RememberingScreen(core::codec::TextScreen& screen);

  bool clean_key(std::string_view key) override { return screen_.clean_key(key); }
  bool clean_text(std::string_view text) override;
  bool clean_value(const core::Json& value) override { return screen_.clean_value(value); }

  // Texts longer than this are put to the screen every time: few such texts recur in a listing.
  static constexpr size_t kLongestRemembered = 256;

 private:
  // Which of a set's two slots holds what: a slot's text is its size's first bytes of its room.
  struct Set {
    uint16_t size[2] = {0, 0};  // 0: unused (the empty text is never kept)
    uint8_t newer = 0;
  };
  static constexpr size_t kSetBits = 7;
  static constexpr size_t kSets = size_t{1} << kSetBits;
  static size_t set_of(std::string_view text);
  char* room(size_t set, size_t slot) { return rooms_.get() + (2 * set + slot) * kLongestRemembered; }

  core::codec::TextScreen& screen_;
  std::vector<Set> sets_;
  // Every slot's room, side by side, taken once and never cleared (a slot reads only the bytes it was
  // given): keeping a text is one copy, never an allocation, and a read of one row pays for no more.
  std::unique_ptr<char[]> rooms_;
};

}  // namespace kiv::store::projection
