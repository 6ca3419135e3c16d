// A memo of answers by key in a fixed number of slots: each key has one slot, picked by its hash, and
// a new answer overwrites whatever its slot held. It suits answers that are dear to work out, asked
// about again soon and cheap to lose: it never grows, allocates once, and keeps no list of keys.
//
// Keys are integers or pointers. `kEmpty` marks an unused slot: the memo never remembers an answer for
// that key (asking about it works the answer out every time), so choose a value no real key takes.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::core {

template <class Key, class Value, Key kEmpty>
requires(std::is_integral_v<Key> || std::is_pointer_v<Key>) &&
    std::is_trivially_copyable_v<Value> class BoundedMemo {
 public:
  // Room for `capacity` answers, rounded up to a power of two (two at least).
  explicit BoundedMemo(size_t capacity)
      : shift_(64 - std::countr_zero(std::bit_ceil(std::max<size_t>(capacity, 2)))),
        entries_(size_t{1} << (64 - shift_), Entry{kEmpty, Value{}}) {}

  size_t capacity() const { return entries_.size(); }

  // The answer remembered for `key`, or else `answer()`, then remembered in place of its slot's.
  template <class Answer>
  requires std::convertible_to<std::invoke_result_t<Answer&>, Value> Value get(Key key, Answer&& answer) {
    if (key == kEmpty) return answer();
    Entry& entry = entries_[slot(key)];
    if (entry.key == key) return entry.value;
    Value value = answer();
    entry = Entry{key, value};
    return value;
  }

  // The answer remembered for `key`, or nullptr.
  const Value* find(Key key) const {
    const Entry& entry = entries_[slot(key)];
    return key != kEmpty && entry.key == key ? &entry.value : nullptr;
  }

 private:
  struct Entry {
    Key key;
    Value value;
  };

  // Fibonacci hashing: the top bits of the product depend on every bit of the key, so keys that
  // differ only in their low or high bits (aligned addresses, packed pairs) still spread.
  size_t slot(Key key) const {
    uint64_t bits;
    if constexpr (std::is_pointer_v<Key>)
      bits = reinterpret_cast<uintptr_t>(key);
    else
      bits = static_cast<uint64_t>(key);
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  int shift_;
  std::vector<Entry> entries_;
};

}  // namespace kiv::core
