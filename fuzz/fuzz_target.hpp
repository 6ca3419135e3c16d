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
#include <string>
#include <string_view>

int fuzz_one(const uint8_t* data, size_t size);

namespace kiv::fuzz {

// Prints the failed check with `detail`, writes the current input to the artifact folder
// and exits with status 1.
[[noreturn]] void check_failed(const char* file, int line, const char* condition, std::string_view detail);

// A target that runs a program's whole entry points the standard descriptors elsewhere while it
// runs, so the program's own output neither floods the log nor goes unchecked. It names here, for
// that time, what gives them back (passing on what was written to them meanwhile, so a
// sanitizer's report is not lost) and names nullptr once it gave them back itself. The driver
// calls it before it reports a failure; it must be async-signal-safe.
void set_output_restorer(void (*restore)());

// A file in memory (memfd): a target hands one to code that reads or writes a descriptor, as it
// would a pipe, with no thread on the other end and no limit on what is written.
int memory_file(const char* name);
// Empties it and goes back to its start.
void empty_memory_file(int fd);
// All it holds, wherever its offset stands.
std::string read_memory_file(int fd);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kiv::fuzz

#define KIV_FUZZ_CHECK(condition, detail)                                                \
  do {                                                                                   \
    if (!(condition)) ::kiv::fuzz::check_failed(__FILE__, __LINE__, #condition, detail); \
  } while (0)
