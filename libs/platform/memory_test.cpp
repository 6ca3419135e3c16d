/*
 * Both parsers are checked with tables of good and bad texts, and each test then asks the running
 * machine for a live figure. The live checks use loose bounds, since the exact values differ from
 * run to run.
 */
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::platform {
namespace {

TEST(Memory, ReadsMemAvailableAndRefusesWhatItCannotRead) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  };
  // A zero is a valid figure and must stay apart from nullopt. The twenty-digit number does not
  // fit in 64 bits and must be refused, not wrapped.
  const Case cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\nBuffers: 1 kB\n",
       2048u * 1024},
      {"MemAvailable: 0 kB", 0u},
      {"MemTotal: 16000000 kB\nMemFree: 100 kB\n", std::nullopt},  // an old kernel: no estimate
      {"MemAvailable:  x kB\n", std::nullopt},
      {"MemAvailable:  12 MB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"XMemAvailable: 5 kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mem_available(c.text), c.bytes) << c.text;
  // This machine has a figure, and it is not nothing.
  auto available = available_memory_bytes();
  ASSERT_TRUE(available);
  EXPECT_GT(*available, 0u);
}

TEST(Memory, ReadsTheAnonymousResidentPagesOfStatm) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"10693 2539 1460 7087 0 1538 0\n", (2539u - 1460u) * 4096},
      {"5 3 3 1 0 1 0", 0u},
      {"10693 2539", std::nullopt},
      {"10693 1460 2539 7087 0 1538 0\n", std::nullopt},  // more shared than resident
      {"a b c", std::nullopt},
      {"", std::nullopt},
  };
  // The page size is passed in as 4096, so the expected values hold on machines with other page
  // sizes.
  for (const Case& c : cases) EXPECT_EQ(parse_statm_anonymous(c.text, 4096), c.bytes) << c.text;
  // Memory this process writes to is counted.
  auto before = anonymous_resident_bytes();
  ASSERT_TRUE(before);
  // Filling with 1 writes to the 64 MiB, which makes the pages resident; the check below asks for
  // only half of that growth.
  std::vector<char> touched(size_t{64} << 20, 1);
  auto after = anonymous_resident_bytes();
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + (size_t{32} << 20));
  EXPECT_EQ(touched[touched.size() / 2], 1);
}

}  // namespace
}  // namespace kiv::platform
