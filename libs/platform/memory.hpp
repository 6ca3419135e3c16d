// How much memory the machine has free for this process to take, and how much of its own the process
// holds.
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

// The process's resident memory that no file backs (its heap, stacks and anonymous maps): resident less
// shared pages of /proc/self/statm; nullopt when it cannot be read. One small read of the kernel's
// counters, cheap enough to ask after every call of a server.
std::optional<uint64_t> anonymous_resident_bytes();

// Resident less shared pages of a /proc/PID/statm text, times `page_size`; nullopt when it is not one.
std::optional<uint64_t> parse_statm_anonymous(std::string_view statm, uint64_t page_size);

}  // namespace kiv::platform
