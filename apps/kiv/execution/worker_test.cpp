/*
 * Checks which texts the codec accepts as a probe, without a socket or a worker.
 */
#include "kiv/execution/worker.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"

namespace kiv::cli::execution {
namespace {

// The two identifiers differ, so a layout that swapped the fields would be caught.
constexpr std::string_view kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kNonce = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

TEST(ExecutionProbe, OnlyTheTwoIdentifiersAreAQuestion) {
  const std::string good =
      R"({"execution_id":")" + std::string(kId) + R"(","nonce":")" + std::string(kNonce) + "\"}";
  auto read = core::codec::read_text<ExecutionProbe>(good);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->execution_id, kId);
  EXPECT_EQ(read->nonce, kNonce);

  // Each text breaks one rule: missing fields, an unknown field, a value that is no ULID, an
  // unfinished object, or bytes after its end. `good` minus its last character lacks the brace, so
  // another field can be appended.
  const std::string refused[] = {
      "{}",
      R"({"execution_id":")" + std::string(kId) + "\"}",
      good.substr(0, good.size() - 1) + R"(,"extra":1})",
      R"({"execution_id":")" + std::string(kId) + R"(","nonce":"not-a-ulid"})",
      // Cut at the read cap: the object never ends.
      good.substr(0, good.size() - 2),
      good + "x",
  };
  for (const std::string& bytes : refused)
    EXPECT_FALSE(core::codec::read_text<ExecutionProbe>(bytes)) << bytes;
}

}  // namespace
}  // namespace kiv::cli::execution
