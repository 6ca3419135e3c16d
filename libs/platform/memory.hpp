// How much memory the machine has free for this process to take.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::platform {

// The memory the system can give without swapping: MemAvailable of
// /proc/meminfo, else the free physical pages; nullopt when neither is known.
std::optional<uint64_t> available_memory_bytes();

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when it has none.
std::optional<uint64_t> parse_mem_available(std::string_view meminfo);

}  // namespace kiv::platform
