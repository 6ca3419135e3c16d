#include "store/projection/remembering_screen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "core/cross_check.hpp"
#include "core/secrets/payload_screen.hpp"

namespace kiv::store::projection {
namespace {

// A screen that refuses every text holding "secret" and counts what it is asked.
class CountingScreen final : public core::codec::TextScreen {
 public:
  bool clean_key(std::string_view key) override {
    ++keys[std::string(key)];
    return key.find("secret") == std::string_view::npos;
  }
  bool clean_text(std::string_view text) override {
    ++texts[std::string(text)];
    return text.find("secret") == std::string_view::npos;
  }
  bool clean_value(const core::Json& value) override {
    ++values;
    return value.dump().find("secret") == std::string::npos;
  }
  std::map<std::string, int> keys;
  std::map<std::string, int> texts;
  int values = 0;
};

// How often the screen is asked about a clean text given `times`: once, and in a cross-checked build again
// at every answer remembered, to hold the memo to the screen.
int asked_for_clean(int times) {
  return core::kCrossCheck ? times : 1;
}

const std::string kFingerprint = "sha256:b47eda87da7a18dc44570f79108b64d718503ce7e15ce641a552eb94e345f7d2";

TEST(RememberingScreen, ATextFoundCleanIsScreenedOnceARefusedOneEveryTime) {
  CountingScreen counting;
  RememberingScreen screen(counting);
  const std::string dirty = "use the secret " + std::string(40, 'x');
  for (int row = 0; row < 1000; ++row) {
    EXPECT_TRUE(screen.clean_text(kFingerprint));
    EXPECT_TRUE(screen.clean_text("file:///home/dev/work0.yaml"));
    EXPECT_TRUE(screen.clean_text(fmt::format("/work_items/W-{:05}", row)));
    if (row % 100 == 7) {
      EXPECT_FALSE(screen.clean_text(dirty));
    }
  }
  EXPECT_EQ(counting.texts[kFingerprint], asked_for_clean(1000));
  EXPECT_EQ(counting.texts["file:///home/dev/work0.yaml"], asked_for_clean(1000));
  EXPECT_EQ(counting.texts["/work_items/W-00999"], 1);
  EXPECT_EQ(counting.texts[dirty], 10);
  // Keys and whole values are the screen's to answer each time.
  EXPECT_TRUE(screen.clean_key("title"));
  EXPECT_TRUE(screen.clean_key("title"));
  EXPECT_FALSE(screen.clean_key("secret"));
  EXPECT_EQ(counting.keys["title"], 2);
  EXPECT_FALSE(screen.clean_value(core::Json::parse(R"({"a": "secret"})")));
  EXPECT_TRUE(screen.clean_value(core::Json::parse(R"({"a": "b"})")));
  EXPECT_EQ(counting.values, 2);
}

// Texts of one length with the same first and last bytes share a set: each is compared whole, so one that
// differs inside is screened on its own, and a refused one is never taken for a clean neighbour.
TEST(RememberingScreen, DifferentBytesAreScreenedAnew) {
  CountingScreen counting;
  RememberingScreen screen(counting);
  const std::string head(20, 'a');
  const std::string tail(20, 'z');
  const std::string clean_one = head + "clean1" + tail;
  const std::string clean_two = head + "clean2" + tail;
  const std::string refused = head + "secret" + tail;
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(screen.clean_text(clean_one));
    EXPECT_FALSE(screen.clean_text(refused));
    EXPECT_TRUE(screen.clean_text(clean_two));
  }
  EXPECT_EQ(counting.texts[clean_one], asked_for_clean(3));
  EXPECT_EQ(counting.texts[clean_two], asked_for_clean(3));
  EXPECT_EQ(counting.texts[refused], 3);
  // A text one byte shorter or longer, the empty text and a text too long to keep.
  EXPECT_TRUE(screen.clean_text(clean_one.substr(1)));
  EXPECT_TRUE(screen.clean_text(clean_one + "z"));
  EXPECT_EQ(counting.texts[clean_one.substr(1)], 1);
  EXPECT_EQ(counting.texts[clean_one + "z"], 1);
  const std::string long_text(RememberingScreen::kLongestRemembered + 1, 'q');
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(screen.clean_text(""));
    EXPECT_TRUE(screen.clean_text(long_text));
  }
  EXPECT_EQ(counting.texts[""], 3);
  EXPECT_EQ(counting.texts[long_text], 3);
}

// Many texts seen once push each other out of the table; every answer stays the screen's.
TEST(RememberingScreen, ATableFullOfTextsSeenOnceStillAnswersAsTheScreen) {
  CountingScreen counting;
  RememberingScreen screen(counting);
  for (int i = 0; i < 20000; ++i) {
    const std::string text =
        i % 7 == 3 ? fmt::format("secret {}", i) : fmt::format("Paint panel {} of the hall", i);
    EXPECT_EQ(screen.clean_text(text), i % 7 != 3) << text;
    EXPECT_TRUE(screen.clean_text(kFingerprint));
  }
  for (const auto& [text, asked] : counting.texts) {
    if (text != kFingerprint) {
      EXPECT_EQ(asked, 1) << text;
    }
  }
  // The text that recurs in every row keeps its slot, whatever passes through its set.
  EXPECT_EQ(counting.texts[kFingerprint], asked_for_clean(20000));
}

// A screen whose answer is not its text's alone breaks what the memo stands on: a cross-checked build,
// which asks the screen again at every remembered answer, stops at the first that differs.
TEST(RememberingScreen, ACrossCheckedBuildStopsWhereARememberedAnswerIsNoLongerTheScreens) {
  if (!core::kCrossCheck) GTEST_SKIP() << "the screen is asked again only in a cross-checked build";
  class Fickle final : public core::codec::TextScreen {
   public:
    bool clean_key(std::string_view) override { return true; }
    bool clean_text(std::string_view) override { return asked_++ == 0; }
    bool clean_value(const core::Json&) override { return true; }

   private:
    int asked_ = 0;
  };
  EXPECT_DEATH(
      {
        Fickle fickle;
        RememberingScreen screen(fickle);
        (void)screen.clean_text(kFingerprint);
        (void)screen.clean_text(kFingerprint);
      },
      "cross-check failed: the remembered secret screen");
}

// Over the payload screen, every answer is the payload screen's, the first time and every time after.
TEST(RememberingScreen, AnswersAsThePayloadScreenEveryTime) {
  core::secrets::PayloadScreen payload;
  RememberingScreen screen(payload);
  const std::string texts[] = {
      kFingerprint,
      "file:///home/dev/kiv/work.yaml",
      "01HZX3K5Q8R2M4N6P7T9V0W1Y2",
      "Paint panel 7 of the hall",
      "ghp_" + std::string(36, 'a'),
      "postgres://u:p@h/db",
      "Zk3pQ9vLx2Tb7NcW4mRy8HsJ6dFa1GeU5oKi0Vq",
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
      "-----BEGIN PRIVATE KEY-----",
      std::string(300, 'b') + " sk-" + std::string(48, 'A'),
  };
  for (int round = 0; round < 3; ++round)
    for (const std::string& text : texts) {
      core::secrets::PayloadScreen alone;
      EXPECT_EQ(screen.clean_text(text), alone.clean_text(text)) << text;
    }
}

}  // namespace
}  // namespace kiv::store::projection
