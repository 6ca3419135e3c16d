// Whether a projected record changed, told from its stored text: a record
// that a projection declares again differs from its stored row in its
// provenance ("source_ref") and perhaps its "revision", and nowhere else
// unless its content changed. Comparing the two compact texts member by
// member, those two left out, answers that without building either value.
#pragma once

#include <string_view>

namespace kiv::store::projection {

// True when both texts are JSON objects whose members other than the
// top-level "revision" and "source_ref" are the same keys, in the same order,
// with byte-identical values. False whenever that cannot be shown from the
// texts alone (a different order or spelling of equal values included): the
// caller then compares the parsed values. The texts are only scanned, not
// checked: a stored payload is valid JSON (its column takes nothing else), and
// a fresh one is the compact writer's.
bool same_apart_from_provenance(std::string_view stored, std::string_view fresh);

}  // namespace kiv::store::projection
