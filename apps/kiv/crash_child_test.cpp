// The child of the command kill loops: one `kiv` command line, run in this
// process as the program runs it, under whatever kills its parent arranged;
// its exit code printed after the marker once it ran to its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/entry.hpp"
#include "kiv/testing/command_crash.hpp"
#include "runtime/testing/crash_runs.hpp"

namespace kiv::cli {
namespace {

TEST(KivCommandCrashChild, Run) {
  const char* line = std::getenv(testing::kCommandLineVar);
  if (line == nullptr) GTEST_SKIP() << "runs only as the child of a command kill loop";
  auto words = core::json::parse(line);
  ASSERT_TRUE(words && words->is_array()) << line;
  std::vector<std::string> owned = {"kiv"};
  for (const core::Json& word : *words) owned.push_back(word.get<std::string>());
  const std::vector<std::string_view> args(owned.begin(), owned.end());
  const int code = run_entry(args);
  std::fflush(stdout);
  std::printf("\n%s%d\n", std::string(runtime::testing::kCrashResultMarker).c_str(), code);
}

}  // namespace
}  // namespace kiv::cli
