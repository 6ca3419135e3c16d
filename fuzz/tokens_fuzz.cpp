// The o200k_base token counter over arbitrary bytes: the ids must decode back to the input,
// and every way of counting must agree.
#include <string>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/token_count.hpp"
#include "fuzz_target.hpp"

namespace budget = kiv::context::budget;

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view input = kiv::fuzz::as_text(data, size);
  std::vector<std::uint32_t> ids = budget::encode_ordinary(input);
  const budget::O200kRanks& ranks = budget::o200k_ranks();
  std::string decoded;
  for (std::uint32_t id : ids) {
    KIV_FUZZ_CHECK(id < ranks.size(), std::to_string(id));
    decoded += ranks.token(id);
  }
  KIV_FUZZ_CHECK(decoded == input, std::string(input));
  std::uint64_t counted = budget::count_tokens(input);
  KIV_FUZZ_CHECK(counted == ids.size(), std::string(input));
  // The second count meets the per-thread caches the first one filled.
  KIV_FUZZ_CHECK(budget::count_tokens(input) == counted, std::string(input));
  KIV_FUZZ_CHECK(budget::detail::count_tokens_uncached(input) == counted, std::string(input));
  return 1;
}
