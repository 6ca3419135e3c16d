// The first screen of a stored payload on its way out of the store: whether
// the secret classifier finds anything in it at all. The answer is exactly
// that of core::secrets::classify_value; it only costs less on the rows of a
// listing, whose member names ("id", "title", "status", ...) recur in every
// row: what the classifier says about a name on its own is kept per thread,
// so each distinct name is judged once, and an entry is handed to the
// classifier's entry check only under a name that can label a secret.
#pragma once

#include "core/json/value.hpp"

namespace kiv::store::content_review {

// True when classify_value finds no category in `value`.
bool payload_screen_is_clean(const core::Json& value);

}  // namespace kiv::store::content_review
