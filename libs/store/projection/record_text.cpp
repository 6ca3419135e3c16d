#include "store/projection/record_text.hpp"

#include <optional>
#include <utility>

namespace kiv::store::projection {
namespace {

constexpr size_t kMalformed = std::string_view::npos;

// The end of the string whose opening quote is at `p`.
size_t string_end(std::string_view s, size_t p) {
  for (++p; p < s.size(); ++p) {
    if (s[p] == '\\') {
      ++p;
    } else if (s[p] == '"') {
      return p + 1;
    }
  }
  return kMalformed;
}

// The end of the value at `p`: a string, a container by its brackets, or a
// word or number up to the next delimiter. Only its extent is found; the
// bytes are compared, not interpreted.
size_t value_end(std::string_view s, size_t p) {
  if (p >= s.size()) return kMalformed;
  if (s[p] == '"') return string_end(s, p);
  if (s[p] != '{' && s[p] != '[') {
    while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
    return p;
  }
  size_t depth = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"') {
      p = string_end(s, p);
      if (p == kMalformed) return kMalformed;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return p + 1;
    ++p;
  }
  return kMalformed;
}

// The top-level members of one compact object text, provenance passed over.
class Members {
 public:
  explicit Members(std::string_view text) : s_(text) {
    ok_ = s_.size() >= 2 && s_.front() == '{' && s_.back() == '}';
    p_ = 1;
  }

  // The next member that is not provenance as its key and value bytes; none
  // at the end of the object or on anything this reading does not expect.
  std::optional<std::pair<std::string_view, std::string_view>> next() {
    while (ok_ && p_ < s_.size() - 1) {
      if (s_[p_] != '"') return fail();
      const size_t key_end = string_end(s_, p_);
      if (key_end == kMalformed || key_end >= s_.size() || s_[key_end] != ':') return fail();
      const std::string_view key = s_.substr(p_ + 1, key_end - p_ - 2);
      const size_t start = key_end + 1;
      const size_t end = value_end(s_, start);
      if (end == kMalformed || end >= s_.size() || end == start) return fail();
      const std::string_view value = s_.substr(start, end - start);
      p_ = end;
      if (s_[p_] == ',') {
        ++p_;
      } else if (p_ != s_.size() - 1) {
        return fail();
      }
      if (key != "revision" && key != "source_ref") return std::pair{key, value};
    }
    return std::nullopt;
  }

  bool ok() const { return ok_; }

 private:
  std::nullopt_t fail() {
    ok_ = false;
    return std::nullopt;
  }

  std::string_view s_;
  size_t p_ = 0;
  bool ok_ = false;
};

}  // namespace

bool same_apart_from_provenance(std::string_view stored, std::string_view fresh) {
  Members a(stored);
  Members b(fresh);
  while (a.ok() && b.ok()) {
    auto x = a.next();
    auto y = b.next();
    if (!x || !y) return !x && !y && a.ok() && b.ok();
    if (*x != *y) return false;
  }
  return false;
}

}  // namespace kiv::store::projection
