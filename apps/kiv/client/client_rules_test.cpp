// The rules of `kiv client` that need no project: the dialect check, the sh
// quoting of the installed command, the merge of the Codex hooks, the install's
// next steps, the delivery key and the answer a host reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "kiv/client/hook_events.hpp"
#include "kiv/client/hook_install.hpp"
#include "runtime/client_hooks/client_binding.hpp"

namespace kiv::cli::client {
namespace {

using core::Json;
using runtime::client_hooks::binding_key;
using runtime::client_hooks::check_dialect;
using runtime::client_hooks::kDialectMessage;

// Covers what check_dialect demands of a conversation: the exact spelling of the dialect, and the
// size and content of the external session.
TEST(ClientDialect, ThreeDialectsAndABoundedExternalSession) {
  struct Case {
    std::string client;
    std::string session;
    bool ok;
  };
  // A session of 512 bytes is accepted and one of 513 refused, and a session of blanks alone
  // counts as missing. `Codex` fails because case matters; `cursor` is no dialect, so such a host
  // goes through `generic` with a prefixed id.
  const Case cases[] = {{"codex", "s1", true},         {"kimi", std::string(512, 'x'), true},
                        {"generic", "cursor:1", true}, {"codex", std::string(513, 'x'), false},
                        {"codex", " \t ", false},      {"codex", "", false},
                        {"Codex", "s1", false},        {"cursor", "s1", false}};
  for (const Case& c : cases) {
    const core::Status checked = check_dialect(c.client, c.session);
    EXPECT_EQ(checked.has_value(), c.ok) << c.client << " " << c.session.size();
    if (!checked) {
      // One message serves for a bad dialect and a bad session alike, so a caller that wants to
      // name the field checks it beforehand, as read_hook_delivery does for session_id.
      EXPECT_EQ(checked.error().text, kDialectMessage);
    }
  }
  EXPECT_EQ(binding_key("codex", "s1"), "codex:s1");
}

TEST(CodexHooks, QuotingAndAMergeThatAddsEachCommandOnce) {
  // Inside single quotes sh has no escape, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument still needs its
  // pair of quotes, or it would vanish from the command.
  EXPECT_EQ(quote_shell_arg("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(quote_shell_arg(""), "''");

  const std::string command = "'kiv' --project '/p' client hook --client codex --work 'W'";
  auto merged = merge_hooks(empty_hooks_document(), command, "/p");
  ASSERT_TRUE(merged) << merged.error().display();
  // Six events are hooked, and the loop below requires the command under each of them.
  EXPECT_EQ(merged->at("hooks").size(), 6u);
  for (const auto& [name, groups] : merged->at("hooks").items())
    EXPECT_TRUE(has_hook_command(groups, command)) << name;
  // Commands are compared exactly: one trailing space makes a different command.
  EXPECT_FALSE(has_hook_command(merged->at("hooks").at("Stop"), command + " "));
  // A second merge finds every command and changes nothing; another work key adds a group to each event.
  EXPECT_EQ(merge_hooks(*merged, command, "/p").value(), *merged);
  auto other = merge_hooks(*merged, "'kiv' --project '/p' client hook --client codex --work 'V'", "/p");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("hooks").at("SessionEnd").size(), 2u);
}

// A project moved from a folder that is gone keeps no hooks that run kiv there; hooks of
// another folder that still exists, and foreign hooks, stay.
TEST(CodexHooks, AMergeDropsTheHooksOfAVanishedFolder) {
  const std::filesystem::path here = std::filesystem::temp_directory_path();
  // This folder is expected not to exist, while the temporary directory in `live` does: the merge
  // tells stale hooks from live ones by the folder given to --project.
  const std::string gone = "'kiv' --project '/nonexistent-kiv-folder' client hook --client codex --work 'W'";
  const std::string live = "'kiv' --project '" + here.string() + "' client hook --client codex --work 'W'";
  Json document = empty_hooks_document();
  document["hooks"]["Stop"] = Json::array({Json{{"hooks", Json::array({Json{{"command", gone}}})}},
                                           Json{{"hooks", Json::array({Json{{"command", live}}})}},
                                           Json{{"hooks", Json::array({Json{{"command", "other"}}})}}});
  const std::string command = "'kiv' --project '/p' client hook --client codex --work 'W'";
  auto merged = merge_hooks(document, command, "/p");
  ASSERT_TRUE(merged) << merged.error().display();
  const Json& stop = merged->at("hooks").at("Stop");
  EXPECT_FALSE(has_hook_command(stop, gone));
  EXPECT_TRUE(has_hook_command(stop, live));
  EXPECT_TRUE(has_hook_command(stop, "other"));
  EXPECT_TRUE(has_hook_command(stop, command));
  // Three groups before the merge, less the one of the vanished folder, plus the new command: 3 -
  // 1 + 1 = 3.
  EXPECT_EQ(stop.size(), 3u);
}

// Codex cuts a hook's context at 2,500 tokens unless the handler allows more; the
// SessionStart handler allows the budget the hook keeps to, also one installed before.
TEST(CodexHooks, TheSessionStartHandlerAllowsTheWholeContextBudget) {
  const std::string command = "'kiv' --project '/p' client hook --client codex --work 'W'";
  auto merged = merge_hooks(empty_hooks_document(), command, "/p");
  ASSERT_TRUE(merged);
  for (const auto& [name, groups] : merged->at("hooks").items()) {
    // Merging into an empty document gives each event one group with one handler, so index 0 is
    // the installed one.
    const Json& entry = groups.at(0).at("hooks").at(0);
    if (name == "SessionStart")
      EXPECT_EQ(entry.at("additionalContextLimit"), kAdditionalContextBudget);
    else
      EXPECT_FALSE(entry.contains("additionalContextLimit")) << name;
  }
  Json older = *merged;
  Json& installed = older["hooks"]["SessionStart"][0]["hooks"][0];
  // Makes the document look as if it was installed without the limit. The command is still there,
  // so the merge has to update the handler it finds instead of passing over it.
  installed.erase("additionalContextLimit");
  older["hooks"]["SessionStart"].push_back(Json{{"hooks", Json::array({Json{{"command", "other"}}})}});
  auto upgraded = merge_hooks(older, command, "/p");
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->at("hooks").at("SessionStart").at(0), merged->at("hooks").at("SessionStart").at(0));
  // A foreign handler under the same event gets no limit; its group comes back unchanged.
  EXPECT_EQ(upgraded->at("hooks").at("SessionStart").at(1), older["hooks"]["SessionStart"][1]);
}

TEST(CodexHooks, NextActionNamesTheStepsCodexNeeds) {
  // The quotes in the folder name show two treatments: the prose repeats the path as it is, while
  // the quoted TOML key escapes each quote with a backslash.
  const std::string text = install_next_action("/work/a \"b\"");
  for (const char* step :
       {"1. Trust /work/a \"b\" in Codex", "[projects.\"/work/a \\\"b\\\"\"] trust_level = \"trusted\"",
        "open /hooks and approve the six KIV hooks", "codex exec and other non-interactive runs always skip",
        "kiv client show --client codex --external-session <Codex session id> shows a binding", "kiv doctor"})
    EXPECT_NE(text.find(step), std::string::npos) << step;
}

// What Codex reads: its schemas take no hook output after PostCompact and nothing but a
// system message at Interrupt; every other dialect and event keeps the whole answer less `kiv`.
TEST(HookAnswerForTheHost, CodexGetsOnlyWhatItsSchemaForTheEventAdmits) {
  const Json context{{"continue", true},
                     {"hookSpecificOutput", {{"additionalContext", "c"}, {"hookEventName", "E"}}},
                     {"kiv", Json::object()}};
  // Has no hookSpecificOutput, like the answers that checkpoint_answer builds.
  const Json checkpoint{{"continue", true}, {"kiv", Json::object()}};
  struct Case {
    const char* client;
    const char* event;
    Json answer;
    Json printed;
  };
  const Json context_less_kiv{{"continue", true},
                              {"hookSpecificOutput", {{"additionalContext", "c"}, {"hookEventName", "E"}}}};
  // The same context answer loses hookSpecificOutput for codex after PostCompact but keeps it for
  // generic and kimi, and Interrupt empties the codex answer while the generic one keeps
  // `continue`.
  const Case cases[] = {
      {"codex", "SessionStart", context, context_less_kiv},
      {"codex", "PostCompact", context, Json{{"continue", true}}},
      {"codex", "Interrupt", checkpoint, Json::object()},
      {"codex", "Stop", checkpoint, Json{{"continue", true}}},
      {"generic", "PostCompact", context, context_less_kiv},
      {"generic", "Interrupt", checkpoint, Json{{"continue", true}}},
      {"kimi", "PostCompact", context, context_less_kiv},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_answer(c.client, HookAnswer{c.event, c.answer}), c.printed) << c.client << " " << c.event;
}

TEST(HookDelivery, KeyIsTheDigestOfItsCompactFields) {
  // Null and the empty text both appear because they are serialised differently, so exchanging one
  // for the other gives another key.
  const Json fields = Json::array({"codex", "s1", "Stop", nullptr, "", nullptr, 0, Json::array(), 3});
  // The digest is taken over the compact form without spaces, so a change in how the array is
  // written out would change the keys too.
  EXPECT_EQ(delivery_key(fields), core::hash::sha256_hex(R"(["codex","s1","Stop",null,"",null,0,[],3])"));
  Json moved = fields;
  moved[6] = 4;
  EXPECT_NE(delivery_key(moved), delivery_key(fields));
  // Null means that no compaction was reported and succeeds with an empty optional; an empty
  // object is an envelope without its observation and is refused.
  EXPECT_EQ(read_compaction_input(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_compaction_input(Json::object()).error().text, "invalid kiv_compaction host envelope");
  const Json observation = {{"compaction_id", "c"},
                            {"sequence", 1},
                            {"observed_at", 5},
                            {"trigger", "manual"},
                            {"model", "m"},
                            {"source", "s"},
                            {"measurement_scope", "history_only"},
                            {"measurement_basis", "estimated"}};
  const Json envelope = {{"observation", observation},
                         {"policy", {{"post_compaction_threshold_percent", 0}}}};
  ASSERT_TRUE(read_compaction_input(envelope)) << "a threshold of 0 is not the reader's to refuse";
  Json third = envelope;
  third["note"] = 1;
  // The observation alone, by name and by position: both forms fall back to the default threshold
  // of 50.
  for (const Json& defaulted : {Json{{"observation", observation}}, Json::array({observation})}) {
    auto read = read_compaction_input(defaulted);
    ASSERT_TRUE(read && *read) << defaulted.dump();
    EXPECT_EQ((*read)->policy.post_compaction_threshold_percent, 50);
  }
  auto by_position =
      read_compaction_input(Json::array({observation, {{"post_compaction_threshold_percent", 30}}}));
  ASSERT_TRUE(by_position && *by_position);
  EXPECT_EQ((*by_position)->policy.post_compaction_threshold_percent, 30);
  // In turn: an unknown member, no observation, an empty array, a third element, a null policy, a
  // policy without its threshold, and a threshold of 256, which the reader does not take. Each is
  // refused as a whole with the same text instead of falling back to the default.
  for (const Json& refused :
       {third, Json{{"policy", envelope["policy"]}}, Json::array(),
        Json::array({observation, envelope["policy"], 1}),
        Json{{"observation", observation}, {"policy", nullptr}},
        Json{{"observation", observation}, {"policy", Json::object()}},
        Json{{"observation", observation}, {"policy", {{"post_compaction_threshold_percent", 256}}}}}) {
    SCOPED_TRACE(refused.dump());
    auto read = read_compaction_input(refused);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "invalid kiv_compaction host envelope");
  }
}

}  // namespace
}  // namespace kiv::cli::client
