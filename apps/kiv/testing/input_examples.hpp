// Test helper: the examples of docs/INPUTS.md by the command of their heading
// ("kiv work create --input", or with the variant a heading names after it:
// "kiv document change --input (replace)"), so that the unit tests read each
// with its command's reader and the end-to-end tests run them through `kiv`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kiv::cli::testing {

inline std::map<std::string, std::string> input_examples(const std::filesystem::path& page) {
  std::ifstream in(page);
  EXPECT_TRUE(in.good()) << page;
  std::map<std::string, std::string> examples;
  std::string line, command, block;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (in_block) {
      if (line == "```") {
        EXPECT_FALSE(command.empty()) << "an example under no command heading:\n" << block;
        EXPECT_TRUE(examples.emplace(command, block).second) << "two examples of " << command;
        in_block = false;
        command.clear();
      } else {
        block += line + "\n";
      }
    } else if (line.starts_with("## `") && line.find('`', 4) != std::string::npos) {
      const size_t close = line.find('`', 4);
      command = line.substr(4, close - 4) + line.substr(close + 1);
    } else if (line == "```json") {
      in_block = true;
      block.clear();
    }
  }
  return examples;
}

}  // namespace kiv::cli::testing
