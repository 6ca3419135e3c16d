// The fixed byte budget of a guidance and the strictness of its reader.
#include <gtest/gtest.h>

#include <string>

#include "core/action_guidance.hpp"
#include "core/codec/record.hpp"

namespace kiv::core {
namespace {

// "ok", or the error's display text.
std::string outcome(const ActionGuidance& g) {
  Status s = guidance::check_guidance_budget(g);
  return s ? "ok" : s.error().display();
}

TEST(ActionGuidanceBudget, MeasuresTheCompactTextInBytes) {
  const std::string kOver = "invalid input: action guidance exceeds its fixed byte budget";
  // An empty guidance still costs its braces, keys, quotes and commas: 52 bytes, which leaves 1024
  // - 52 = 972 bytes for the texts as escaped.
  const size_t frame = codec::to_text(ActionGuidance{}).size();
  // A wrong frame ends the test here, since the case lengths below are derived from it.
  ASSERT_EQ(frame, std::string(R"({"when":"","basis":"","next_action":"","recheck":""})").size());
  const size_t room = guidance::kGuidanceByteBudget - frame;
  // Because 972 divides evenly by 2, 4 and 6, the cases land on the limit or just past it: four
  // texts of 243 bytes plus one make 973, 162 control characters make 162 * 6 = 972, 163 make 978,
  // and 487 quotes make 974.
  struct Case {
    std::string name;
    ActionGuidance guidance;
    std::string expected;
  } cases[] = {
      {"exactly the budget", {"", "", std::string(room, 'x'), ""}, "ok"},
      {"one byte over", {"", "", std::string(room + 1, 'x'), ""}, kOver},
      {"spread over all four texts",
       {std::string(room / 4 + 1, 'w'), std::string(room / 4, 'b'), std::string(room / 4, 'n'),
        std::string(room / 4, 'r')},
       kOver},
      // Escapes count as written: a control character takes six bytes, a quote two.
      {"escapes counted as written", {std::string(room / 6, '\x01'), "", "", ""}, "ok"},
      {"escapes push it over", {std::string(room / 6 + 1, '\x01'), "", "", ""}, kOver},
      {"quotes push it over", {std::string(room / 2 + 1, '"'), "", "", ""}, kOver},
      // Two bytes of UTF-8 per character, written unescaped.
      {"multibyte text",
       {"", "", "",
        [&] {
          std::string s;
          // 486 rounds of two bytes give exactly 972, so the text fits only when written
          // unescaped; six bytes per character would take 2916.
          for (size_t i = 0; i < room / 2; ++i) s += "\xc3\xa9";
          return s;
        }()},
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.guidance), c.expected) << c.name;
}

TEST(ActionGuidanceBudget, ValueFormSortsTextFormDeclares) {
  ActionGuidance g = guidance::new_guidance_item(
      "Work has readiness blockers", "diagnostics and active_claims in this response",
      "Resolve this work's blockers or conflicting claim; do not repair unrelated ledger items",
      "Relevant source, dependency or claim changes");
  // The value form has its keys in alphabetical order, basis before when, while the text forms
  // keep the declared order, so a comparison has to settle on one form.
  EXPECT_EQ(
      json::compact(codec::to_json(g)),
      R"({"basis":"diagnostics and active_claims in this response","next_action":"Resolve this work's )"
      R"(blockers or conflicting claim; do not repair unrelated ledger items","recheck":"Relevant source, )"
      R"(dependency or claim changes","when":"Work has readiness blockers"})");
  EXPECT_EQ(
      codec::to_pretty_text(g),
      "{\n  \"when\": \"Work has readiness blockers\",\n  \"basis\": \"diagnostics and active_claims in this "
      "response\",\n  \"next_action\": \"Resolve this work's blockers or conflicting claim; do not repair "
      "unrelated ledger items\",\n  \"recheck\": \"Relevant source, dependency or claim changes\"\n}");
}

TEST(ActionGuidanceBudget, ReaderRefusesAFifthKey) {
  // The four known keys are present, so the extra one is the sole cause of the refusal.
  const Json fifth = Json::parse(R"({"when":"w","basis":"b","next_action":"n","recheck":"r","note":"x"})");
  EXPECT_EQ(codec::read<ActionGuidance>(fifth).error().display(),
            "unknown field `note`, expected one of `when`, `basis`, `next_action`, `recheck`");
  // The array form is read by position, and a fifth element is refused as well.
  EXPECT_FALSE(codec::read<ActionGuidance>(Json::array({"w", "b", "n", "r", "x"})));
  EXPECT_EQ(codec::read<ActionGuidance>(Json()).error().display(),
            "invalid type: unit value, expected struct ActionGuidance");
}

}  // namespace
}  // namespace kiv::core
