#include "core/secrets/payload_screen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/secrets/classifier.hpp"

namespace kiv::core::secrets {
namespace {

// Whatever the screen lets through, the classifier finds nothing in: a key and a text it calls clean make a
// clean member, and every key it refuses is one under which some value is a finding.
TEST(PayloadScreen, SaysYesOnlyToWhatTheClassifierFindsClean) {
  PayloadScreen screen;
  const std::string credential = "ghp_" + std::string(36, 'a');
  for (int round = 0; round < 2; ++round) {  // the second round answers from the classifier's memos
    for (std::string_view key : {"title", "source_ref", "next_action", "status"}) {
      EXPECT_TRUE(screen.clean_key(key)) << key;
      EXPECT_FALSE(classify_value(Json::object({{std::string(key), "hunter2"}}))) << key;
    }
    for (std::string_view key : {"password", "X-API-KEY", "env", "密码", "", "db_password:", "env ="}) {
      const bool clean = screen.clean_key(key);
      EXPECT_EQ(clean, !classify_text(key) && !is_labelling_key(key)) << key;
      if (!key.empty()) {
        EXPECT_FALSE(clean) << key;
      }
    }
    EXPECT_FALSE(screen.clean_key(credential));
    EXPECT_TRUE(screen.clean_text("Work w1"));
    EXPECT_FALSE(screen.clean_text(credential));
    EXPECT_FALSE(screen.clean_text("postgres://u:p@h/db"));
    EXPECT_TRUE(screen.clean_value(Json::parse(R"({"a": ["b", 1]})")));
    // A key-like name labels only key material: its identifiers stay on the screen, its key material does
    // not.
    const std::string material = "Zk3pQ9vLx2Tb7NcW4mRy8HsJ6dFa1GeU5oKi0Vq";
    for (std::string_view key : {"external_key", "storageKey", "storage_key", "storage_key:"}) {
      EXPECT_TRUE(screen.clean_key(key)) << key;
      EXPECT_FALSE(classify_value(Json::object({{std::string(key), "WORK-00ab12cd34ef"}}))) << key;
      EXPECT_TRUE(classify_value(Json::object({{std::string(key), material}}))) << key;
    }
    EXPECT_TRUE(screen.clean_text("WORK-00ab12cd34ef"));
    EXPECT_TRUE(screen.clean_text("01HZX3K5Q8R2M4N6P7T9V0W1Y2"));
    EXPECT_FALSE(screen.clean_text(material));
    EXPECT_FALSE(screen.clean_text("\"storage_key:\": " + material));
    // Texts clean on a closer look (a dash with a token prefix's letters, prose with a scheme's) and texts
    // the scan reads clean.
    for (std::string_view text : {"/work_items/W-00017", "ask the github team", "Parse the table, batch 3",
                                  "file:///home/dev/kiv/work.yaml", "Batch 3: read the work table"})
      EXPECT_TRUE(screen.clean_text(text)) << text;
    EXPECT_FALSE(screen.clean_value(Json::parse(R"({"a": {"token": "hunter2"}})")));
  }
}

}  // namespace
}  // namespace kiv::core::secrets
