// An index of a dense list by a key: the list (entry 0, 1, ...) and its keys
// stay with the caller, and the index finds an entry's number from its key.
// Keys are texts (HashIndex) or integers and addresses (BasicHashIndex<Key>).
// Open addressing with linear probing: each slot holds an entry's number beside
// part of its key's hash, so that a probe compares key texts only when those
// agree, and the table grows before it is half full. Entries are never removed.
//
// `key_of(number)` gives the key of entry `number`; the index asks it when a
// probe meets that entry and when it grows.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::core {

template <class Key>
requires std::same_as<Key, std::string_view> || std::is_integral_v<Key> || std::is_pointer_v<Key>
class BasicHashIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for `expected` entries before the first growth.
  explicit BasicHashIndex(size_t expected = 0) {
    slots_.assign(capacity_for(expected), Slot{});
    mask_ = slots_.size() - 1;
  }

  size_t size() const { return size_; }

  // The number of the entry keyed `key`, or kNone.
  template <class KeyOf>
  uint32_t find(Key key, const KeyOf& key_of) const {
    const uint64_t hash = hash_of(key);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone) return kNone;
      if (same_tag(slot, tag) && key_of(slot.number) == key) return slot.number;
    }
  }

  // The number of the entry keyed `key` and false; or, when no entry has that key, size() and true: the
  // caller then appends that entry to its list, keyed `key`.
  template <class KeyOf>
  std::pair<uint32_t, bool> insert(Key key, const KeyOf& key_of) {
    const uint64_t hash = hash_of(key);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.number == kNone) {
        const auto number = static_cast<uint32_t>(size_++);
        slot = Slot{tag, number};
        if (2 * size_ > slots_.size()) grow(key_of, number, key);
        return {number, true};
      }
      if (same_tag(slot, tag) && key_of(slot.number) == key) return {slot.number, false};
    }
  }

  // Room for `expected` entries in all before the next growth.
  template <class KeyOf>
  void reserve(size_t expected, const KeyOf& key_of) {
    if (capacity_for(expected) > slots_.size()) rehash(capacity_for(expected), key_of, kNone, {});
  }

  // A fast mix of the key's bytes, eight at a time; of an integer or address, all its bits.
  static uint64_t hash_of(Key key) {
    if constexpr (!std::same_as<Key, std::string_view>)
      return mix(bits_of(key));
    else
      return hash_of_text(key);
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t number = kNone;
  };

  // A text is compared only where part of its hash agrees; an integer or address is as cheap to compare.
  static bool same_tag(const Slot& slot, uint32_t tag) {
    if constexpr (std::same_as<Key, std::string_view>)
      return slot.tag == tag;
    else
      return true;
  }

  static uint64_t bits_of(Key key) {
    if constexpr (std::is_pointer_v<Key>)
      return reinterpret_cast<uintptr_t>(key);
    else
      return static_cast<uint64_t>(key);
  }
  // One multiplication spreads every bit of the key over the product's high half, which the tag takes
  // and which is folded into the low half the slot is picked by.
  static uint64_t mix(uint64_t bits) {
    const uint64_t hash = bits * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 32);
  }
  static uint64_t hash_of_text(std::string_view key) {
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ key.size();
    size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, key.data() + at, 8);
      hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
      hash ^= hash >> 31;
    }
    if (at < key.size()) {
      uint64_t word = 0;
      std::memcpy(&word, key.data() + at, key.size() - at);
      hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
      hash ^= hash >> 31;
    }
    hash *= 0x94d049bb133111ebULL;
    return hash ^ (hash >> 29);
  }

  static size_t capacity_for(size_t expected) {
    return std::bit_ceil(std::max<size_t>(16, 2 * expected + 1));
  }

  // `added` (keyed `key`) was just recorded: the caller has not appended it yet, so its key is the one given.
  template <class KeyOf>
  void grow(const KeyOf& key_of, uint32_t added, Key key) {
    rehash(slots_.size() * 2, key_of, added, key);
  }

  template <class KeyOf>
  void rehash(size_t capacity, const KeyOf& key_of, uint32_t added, Key key) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kNone) continue;
      size_t at = hash_of(slot.number == added ? key : Key(key_of(slot.number))) & mask_;
      while (slots_[at].number != kNone) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;  // slots_.size() - 1
  size_t size_ = 0;
};

using HashIndex = BasicHashIndex<std::string_view>;

}  // namespace kiv::core
