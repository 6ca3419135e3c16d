// The `kiv-mcp` program.
#include <csignal>
#include <string_view>
#include <vector>

#include "kiv-mcp/program/program.hpp"

int main(int argc, char** argv) {
  // A closed stdout or connection must surface as a write error, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  return kiv::mcp::program::run_program(args);
}
