// Fast paths that stand beside a slower twin (a record read straight from its
// stored text beside parse, review and read; readiness of every item at once
// beside one item at a time; the listing of a kind beside its keyed lookups)
// run both in a cross-checked build (the KIV_CROSS_CHECK option, on in the
// sanitizer build) and stop the process at the first difference. Elsewhere the
// twin is compiled but never runs.
#pragma once

#include <string_view>

namespace kiv::core {

#ifdef KIV_CROSS_CHECK
inline constexpr bool kCrossCheck = true;
#else
inline constexpr bool kCrossCheck = false;
#endif

// Writes which fast path differed from its twin, and how, to stderr, then aborts.
[[noreturn]] void cross_check_failed(std::string_view path, std::string_view difference);

}  // namespace kiv::core
