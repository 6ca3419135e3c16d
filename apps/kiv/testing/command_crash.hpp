// Test helpers of the command kill loops: the child that runs one `kiv`
// command line in-process (crash_child_test.cpp); a parent judges and
// finishes what a killed child left with the handlers run in-process
// (record_run.hpp).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/testing/crash_runs.hpp"

namespace kiv::cli::testing {

// The variable holding the child's command line: a JSON array of its words after the program's name.
inline constexpr const char* kCommandLineVar = "KIV_CRASH_COMMAND_LINE";
inline constexpr const char* kCommandChild = "KivCommandCrashChild.Run";

// The child's environment for the command line `words`.
inline runtime::testing::CrashEnv command_env(const std::vector<std::string>& words) {
  return {{kCommandLineVar, core::json::compact(core::Json(words))}};
}

// The bytes of the file at `path`; empty when there is none.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace kiv::cli::testing
