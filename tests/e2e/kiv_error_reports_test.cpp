// The error report of the built `kiv` whatever the command line holds: with
// --json one line of valid JSON, as text one the terminal shows as written,
// with no byte of an argument able to start an escape sequence.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_run.hpp"

namespace error_reports_e2e {
namespace {

using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::TempDir;

ProcessRun kiv(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--project", dir.path().string()});
  return kiv_e2e::run_program(KIV_BINARY, args);
}

// No escape character, no other control character but line feeds and tabs,
// and no C1 control (U+0080..U+009F, which some terminals take for ESC).
bool shows_as_written(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
  }
  return true;
}

bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

TEST(KivErrorReports, HostileArgumentsNeverBreakTheReport) {
  TempDir dir("kiv-reports-");
  kiv_e2e::run_program("/usr/bin/git", {"init", "-q", dir.path().string()});
  std::ofstream(dir.path() / "README.md") << "# Demo\n";
  ASSERT_EQ(kiv(dir, {"init", "--accept"}).exit, 0);
  const std::vector<std::vector<std::string>> lines = {
      {"work", "show", "W\xff\xfe"},
      {"work", "show", "W\x1b[31mred\xc2\x9b"},
      {"status", "--view", "x\x1b[2J"},
      {"--bogus\x1b]0;title\x07"},
      {"bogus\xff"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    std::vector<std::string> json = line;
    json.insert(json.begin(), "--json");
    const ProcessRun as_json = kiv(dir, json);
    EXPECT_NE(as_json.exit, 0);
    ASSERT_TRUE(as_json.err.ends_with("}\n")) << as_json.err;
    EXPECT_TRUE(Json::accept(as_json.err)) << as_json.err;

    const ProcessRun as_text = kiv(dir, line);
    EXPECT_NE(as_text.exit, 0);
    EXPECT_FALSE(as_text.err.empty());
    EXPECT_TRUE(shows_as_written(as_text.err)) << as_text.err;
    EXPECT_TRUE(valid_utf8(as_text.err)) << as_text.err;
  }
  // What was escaped can still be read.
  const ProcessRun shown = kiv(dir, {"work", "show", "W\x1b[31m\xff"});
  EXPECT_NE(shown.err.find("W\\u001b[31m\\xff"), std::string::npos) << shown.err;
}

}  // namespace

}  // namespace error_reports_e2e
