// What every fuzz target provides to the mutation driver (driver.cpp), and the check it
// uses for its own invariants.
//
// A target is one function over raw bytes. It returns 1 when the input was accepted by the
// reader under test (the driver keeps a few such inputs to mutate further, since valid
// inputs reach deeper code than rejected ones) and 0 otherwise. A broken invariant is
// reported with KIV_FUZZ_CHECK, which saves the input and ends the process with a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

int fuzz_one(const uint8_t* data, size_t size);

namespace kiv::fuzz {

// Prints the failed check with `detail`, writes the current input to the artifact folder
// and exits with status 1.
[[noreturn]] void check_failed(const char* file, int line, const char* condition, std::string_view detail);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kiv::fuzz

#define KIV_FUZZ_CHECK(condition, detail)                                                \
  do {                                                                                   \
    if (!(condition)) ::kiv::fuzz::check_failed(__FILE__, __LINE__, #condition, detail); \
  } while (0)
