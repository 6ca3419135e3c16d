#include "store/content_review/payload_screen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/secrets/classifier.hpp"

namespace kiv::store::content_review {
namespace {

using core::Json;

// The screen must answer exactly as the classifier: every payload below is
// judged twice (the second time from the remembered names), and each answer is
// compared with classify_value as well as with the expected one.
TEST(PayloadScreen, AnswersAsTheClassifierDoes) {
  struct Case {
    std::string payload;
    bool clean;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","title":"Work w1","status":"ready","acceptance":[],"score":null})",
       true},
      {R"({"password": true})", false},
      {R"({"password": null})", true},
      {R"({"password": ""})", true},
      {R"({"password": "[sensitive content withheld]"})", true},
      {R"({"password": {"type": "string"}})", true},
      {R"({"Pass-Word": 12})", false},
      {R"({"meta": {"DB_PASSWORD": "x"}})", false},
      {R"({"tokens": 5, "mytoken": "x"})", true},
      {R"({"X-API-KEY": "abc"})", false},
      {R"({"X-API-KEY": "${API_KEY}"})", true},
      {R"({"env": {"HOME": "/root"}})", false},
      {R"({"env": "production"})", true},
      {R"({"env": {}})", true},
      {R"({"Environment Variables": ["A=1"]})", false},
      {R"({"note": "postgres://u:p@h/db"})", false},
      {R"({"password=hunter2": 1})", false},
      {R"(["ok", {"api_key": "k"}])", false},
      {R"({"\u212Aey": 1, "api\u212Aey": "x"})", false},
      {R"({"tags": ["a", "b"], "summary": "token = hunter2x"})", false},
      {"{\"" + long_name + "\": 1}", true},
      {"{\"" + long_name + "_password\": \"x\"}", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const Json value = Json::parse(c.payload);
      EXPECT_EQ(payload_screen_is_clean(value), c.clean) << c.payload;
      EXPECT_EQ(payload_screen_is_clean(value), !core::secrets::classify_value(value).has_value())
          << c.payload;
    }
  }

  Json deep = "clean";
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_FALSE(payload_screen_is_clean(deep));
  Json ok = "clean";
  for (int i = 0; i < 100; ++i) ok = Json::array({ok});
  EXPECT_TRUE(payload_screen_is_clean(ok));
}

}  // namespace
}  // namespace kiv::store::content_review
