// The `kiv-mcp` program.
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv-mcp/program/program.hpp"

int main(int argc, char** argv) {
  // A closed stdout or connection must surface as a write error, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // A request body of up to 2 MiB is read on whichever of the HTTP threads
  // serves it. With glibc's adaptive threshold each thread's arena would keep
  // such blocks after they are freed; a fixed one maps them and gives them back.
  // Below 1 MiB blocks stay in the arenas, and each arena keeps up to 4 MiB of
  // free memory: a read allocates a few hundred KiB blocks on every call, and
  // mapping those afresh each time costs more than the read's own work.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  // glibc gives every thread that finds the arenas busy one more, up to eight
  // per core, and never gives back the free top of any but the first: after a
  // burst of concurrent calls each arena would keep what its busiest call
  // used. One arena for each hardware thread keeps the threads that read and
  // answer requests from waiting on each other's allocations (with two, the
  // event thread spent its time on the arena locks of a hundred others); the
  // idle pools and the HTTP server give the free memory back after a burst
  // (protocol/blocking_pool.hpp, http/http_server.cpp).
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 64u)));
  std::vector<std::string_view> args(argv, argv + argc);
  return kiv::mcp::program::run_program(args);
}
