/*
 * Checks that a hook command survives being written and read back, and that work keys are picked
 * out of a hooks document that also holds foreign or misshapen entries.
 */
#include "runtime/client_hooks/codex_hooks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime::client_hooks {
namespace {

using core::Json;

TEST(CodexHookCommand, ReadsBackWhatItWritesAndNothingElse) {
  const CodexHookCommand parts{.executable = "/opt/k iv/kiv", .root = "/it's/a p", .work = "W-'1'"};
  const std::string command = codex_hook_command(parts.executable, parts.root, parts.work);
  EXPECT_EQ(command,
            "'/opt/k iv/kiv' --project '/it'\\''s/a p' client hook --client codex --work 'W-'\\''1'\\'''");
  EXPECT_EQ(read_codex_hook_command(command), parts);
  // Empty parts are still written as a pair of quotes, so they read back as empty strings and not
  // as a missing command.
  EXPECT_EQ(read_codex_hook_command(codex_hook_command("", "", "")), (CodexHookCommand{}));
  // Near misses: a trailing space, a leading letter, another client, unquoted parts, an unclosed
  // last quote and empty text.
  for (const std::string& other :
       {command + " ", "x" + command,
        std::string("'kiv' --project '/p' client hook --client kimi --work 'W'"),
        std::string("kiv --project /p client hook --client codex --work W"),
        std::string("'kiv' --project '/p' client hook --client codex --work 'W"), std::string("")})
    EXPECT_EQ(read_codex_hook_command(other), std::nullopt) << other;
}

TEST(CodexHookCommand, InstalledWorkKeysAreThoseOfThisProjectOnce) {
  const std::string w1 = codex_hook_command("/bin/kiv", "/p", "W-1");
  // W-1 stands under two events and W-9 belongs to another root. The result is W-1, W-2 whichever
  // event is visited first.
  const Json document = {
      {"other", 1},
      {"hooks",
       {{"Stop",
         Json::array(
             {Json{{"hooks", Json::array({Json{{"command", w1}}, Json{{"command", "echo hi"}}})}},
              Json{{"hooks", Json::array({Json{{"command", codex_hook_command("/k", "/q", "W-9")}},
                                          Json{{"command", codex_hook_command("/k", "/p", "W-2")}}})}},
              Json("not a group"), Json{{"hooks", 3}}})},
        {"SessionStart", Json::array({Json{{"hooks", Json::array({Json{{"command", w1}}, Json(7)})}}})},
        {"PostCompact", Json::object()}}}};
  EXPECT_EQ(installed_work_keys(document, "/p"), (std::vector<std::string>{"W-1", "W-2"}));
  EXPECT_TRUE(installed_work_keys(document, "/r").empty());
  // Neither a non-object document nor a hooks member that is an array yields keys.
  for (const Json& shapeless : {Json::array(), Json(nullptr), Json{{"hooks", Json::array()}}})
    EXPECT_TRUE(installed_work_keys(shapeless, "/p").empty());
}

}  // namespace
}  // namespace kiv::runtime::client_hooks
