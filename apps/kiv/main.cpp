// The `kiv` program.
#include <csignal>
#include <string_view>
#include <vector>

#include "kiv/entry.hpp"
#include "kiv/frame/dispatch.hpp"

int main(int argc, char** argv) {
  // A closed stdout must surface as a write error, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // One command a process: what it printed is never taken apart before the process ends.
  kiv::cli::frame::keep_printed_answers();
  std::vector<std::string_view> args(argv, argv + argc);
  return kiv::cli::run_entry(args);
}
