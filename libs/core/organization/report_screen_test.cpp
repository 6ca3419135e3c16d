#include "core/organization/report_screen.hpp"

#include <gtest/gtest.h>

#include "core/secrets/rejection.hpp"
#include "core/testing/json.hpp"
#include "core/testing/status.hpp"

namespace kiv::core::organization {
namespace {

using core::testing::j;
using core::testing::message;

// A report shaped as its writer gives it; `detail` and `locator` are where outside text lands.
Json report(std::string_view detail, std::string_view locator) {
  Json r = j(R"({"schema_version":1,"state":"needs_organization","context_profile":"standard",)"
             R"("project_revision":null,"sources":[{"domain":"work","role":"primary","locator":"",)"
             R"("revision":1,"freshness":"fresh"}],"gaps":[{"action":"work","code":"missing_goal",)"
             R"("detail":"","source_refs":[],"target":"W-1"}],"actions":[],"next_action":""})");
  r["gaps"][0]["detail"] = std::string(detail);
  r["sources"][0]["locator"] = std::string(locator);
  return r;
}

TEST(ScreenOrganizationReport, SecretAnywhereWithholdsTheReport) {
  const std::string kPrefix =
      "rule violation: sensitive content is not accepted; remove secret values or use explicit redacted "
      "placeholders; category=";
  struct Case {
    std::string name;
    Json value;
    std::string expected;
  } cases[] = {
      {"clean", report("W-1 names no goal", "ledger.yaml"), "ok"},
      {"credential in a gap detail", report("see postgres://admin:hunter2@db.internal/prod", "ledger.yaml"),
       kPrefix + "credential"},
      {"credential in a source row", report("W-1 names no goal", "https://u:p4ssw0rd@example.com/l.yaml"),
       kPrefix + "credential"},
      {"labelled value", report("password=hunter2", "ledger.yaml"), kPrefix + "labelled_value"},
  };
  for (const Case& c : cases) {
    Status s = screen_organization_report(c.value);
    EXPECT_EQ(message(s), c.expected) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().kind, ErrorKind::RuleViolation) << c.name;
    }
  }
}

TEST(ScreenOrganizationReport, WriterFailureIsAJsonError) {
  Status s = screen_organization_report(Result<Json>(fail(Error::invalid_input("invalid UTF-8 in detail"))));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::Json);
  EXPECT_NE(s.error().text.find("invalid UTF-8 in detail"), std::string::npos) << s.error().text;
}

}  // namespace
}  // namespace kiv::core::organization
