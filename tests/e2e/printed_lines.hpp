// Following what `kiv` printed: the words of a printed command line as `sh`
// reads them, that line run with the built program, and the text a printed
// line holds between two marks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_run.hpp"

namespace kiv_e2e {

// Bare words, words in single or double quotes, and a character after '\' as it is.
inline std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      in_word = true;
      const size_t close = line.find(c, i + 1);
      word += line.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// Runs a printed `kiv ...` line with the built program, in `cwd` when one is given.
inline ProcessRun run_printed(const std::string& line, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> words = shell_words(line);
  EXPECT_FALSE(words.empty() || words.front() != "kiv") << line;
  if (words.empty()) return {};
  words.erase(words.begin());
  return run_program(KIV_BINARY, KIV_BINARY, words, Stdout::File, cwd);
}

// The text between `before` and `after` in `text`, or "" when `before` is absent.
inline std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t start = text.find(before);
  if (start == std::string::npos) return {};
  const size_t from = start + before.size();
  return text.substr(from, text.find(after, from) - from);
}

}  // namespace kiv_e2e
