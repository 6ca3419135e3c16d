#include "platform/memory.hpp"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(Memory, ReadsMemAvailableAndRefusesWhatItCannotRead) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  };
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

}  // namespace
}  // namespace kiv::platform
