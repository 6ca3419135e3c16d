// An optional value kept on the heap: it behaves as std::optional<T> does (copies copy the value,
// == compares values), but an empty one takes one pointer's room. For a large member that records
// rarely hold, so that the records that leave it empty stay small.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace kiv::core {

template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  // Implicit, as std::optional's: an absent value or a value converts to one.
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(const T& value) : value_(std::make_unique<T>(value)) {}
  BoxedOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  BoxedOptional(const BoxedOptional& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  BoxedOptional& operator=(const T& value) {
    emplace(value);
    return *this;
  }
  BoxedOptional& operator=(T&& value) {
    emplace(std::move(value));
    return *this;
  }
  ~BoxedOptional() = default;

  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace kiv::core
