#include "source/snapshot/source_snapshot.hpp"

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::source::snapshot {
namespace {

// "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I" when the text ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t need = b < 0x80             ? 0
                  : (b & 0xE0) == 0xC0 ? 1
                  : (b & 0xF0) == 0xE0 ? 2
                  : (b & 0xF8) == 0xF0 ? 3
                                       : 99;
    if (need == 99 || (b >= 0xC0 && b < 0xC2) || b > 0xF4)
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    size_t ok = 0;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      auto c = static_cast<unsigned char>(s[i + k]);
      bool valid = (c & 0xC0) == 0x80;
      if (k == 1 && valid) {
        if (b == 0xE0 && c < 0xA0) valid = false;
        if (b == 0xED && c > 0x9F) valid = false;
        if (b == 0xF0 && c < 0x90) valid = false;
        if (b == 0xF4 && c > 0x8F) valid = false;
      }
      if (!valid)
        return "invalid utf-8 sequence of " + std::to_string(ok + 1) + " bytes from index " +
               std::to_string(i);
      ++ok;
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

core::Status screen_snapshot(const SourceSnapshot& snapshot) {
  if (!snapshot.review) return core::secrets::scan_source_text(snapshot.bytes, snapshot.locator);
  if (snapshot.locator.starts_with("file://") &&
      snapshot.fingerprint != core::hash::sha256_fingerprint(snapshot.bytes))
    return core::fail(core::Error::source_conflict("reviewed snapshot fingerprint is inconsistent"));
  return core::content_review::validate_review_for_source(*snapshot.review, snapshot.bytes, snapshot.locator);
}

core::Result<std::string_view> utf8_text(const SourceSnapshot& snapshot) {
  if (auto bad = utf8_error(snapshot.bytes))
    return core::fail(core::Error::invalid_input("source must be UTF-8: " + *bad));
  return std::string_view(snapshot.bytes);
}

core::Result<std::string_view> screened_text(const SourceSnapshot& snapshot) {
  KIV_TRY(screen_snapshot(snapshot));
  return utf8_text(snapshot);
}

}  // namespace kiv::source::snapshot
