/*
 * Screens a loaded snapshot and gives its bytes as text, stopping at the first step that fails, so
 * bytes refused by the screen never reach the UTF-8 check.
 */
#include "source/snapshot/source_snapshot.hpp"

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "source/access/utf8.hpp"

namespace kiv::source::snapshot {

core::Status screen_snapshot(const SourceSnapshot& snapshot) {
  if (!snapshot.review) return core::secrets::scan_source_text(snapshot.bytes, snapshot.locator);
  if (snapshot.locator.starts_with("file://") &&
      snapshot.fingerprint != core::hash::sha256_fingerprint(snapshot.bytes))
    return core::fail(core::Error::source_conflict("reviewed snapshot fingerprint is inconsistent"));
  return core::content_review::validate_review_for_source(*snapshot.review, snapshot.bytes, snapshot.locator);
}

core::Result<std::string_view> utf8_text(const SourceSnapshot& snapshot) {
  if (auto bad = access::utf8_error(snapshot.bytes))
    return core::fail(core::Error::invalid_input("source must be UTF-8: " + *bad));
  // The view borrows the snapshot's bytes, so it is valid only while they live unchanged.
  return std::string_view(snapshot.bytes);
}

core::Result<std::string_view> screened_text(const SourceSnapshot& snapshot) {
  KIV_TRY(screen_snapshot(snapshot));
  return utf8_text(snapshot);
}

}  // namespace kiv::source::snapshot
