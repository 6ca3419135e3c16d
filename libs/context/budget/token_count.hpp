// Exact token counts with the published o200k_base byte-pair encoding.
//
// All text is ordinary text: "<|endoftext|>" and the other special-token markers are encoded
// like any other characters. The encoder (rank table and character classes) is built on first
// use, once per process, and shared read-only; both functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kiv::context::budget {

// The number of o200k_base tokens of the text. Invalid UTF-8 is counted too (see o200k_splitter.hpp).
std::uint64_t count_tokens(std::string_view text);

// The token ids (ranks) of the text, in order.
std::vector<std::uint32_t> encode_ordinary(std::string_view text);

namespace detail {
// count_tokens without the per-thread caches of recent pieces: every piece is looked up and
// merged afresh, as on a first pass over new text. For benchmarks and tests.
std::uint64_t count_tokens_uncached(std::string_view text);
}  // namespace detail

}  // namespace kiv::context::budget
