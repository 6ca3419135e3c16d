#include "core/execution/external_report.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::execution {
namespace {

ExternalExecutionReport good() {
  ExternalExecutionReport r;
  r.request_key = "req-1";
  r.execution_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  r.host_id = "host";
  r.host_work_key = "work";
  r.native_session = "sess";
  r.agent_id = "agent";
  r.origin = ExternalReportOrigin::HostObserved;
  r.phase = ExternalReportPhase::WaitingUser;
  r.observed_at = 5;
  r.summary = "ran tests";
  return r;
}

TEST(ExternalReport, Bounds) {
  struct Case {
    const char* name;
    void (*edit)(ExternalExecutionReport&);
    bool ok;
  } cases[] = {
      {"good", [](ExternalExecutionReport&) {}, true},
      {"version 2", [](ExternalExecutionReport& r) { r.version = 2; }, false},
      {"observed -1", [](ExternalExecutionReport& r) { r.observed_at = -1; }, false},
      {"key 512", [](ExternalExecutionReport& r) { r.request_key = std::string(512, 'k'); }, true},
      {"key 513", [](ExternalExecutionReport& r) { r.request_key = std::string(513, 'k'); }, false},
      {"key spaces", [](ExternalExecutionReport& r) { r.request_key = "   "; }, false},
      {"key leading space", [](ExternalExecutionReport& r) { r.request_key = " k"; }, true},
      {"agent NUL", [](ExternalExecutionReport& r) { r.agent_id = std::string("a\0b", 3); }, false},
      {"summary 8192", [](ExternalExecutionReport& r) { r.summary = std::string(8192, 's'); }, true},
      {"summary 8193", [](ExternalExecutionReport& r) { r.summary = std::string(8193, 's'); }, false},
      {"summary NUL", [](ExternalExecutionReport& r) { r.summary = std::string("a\0b", 3); }, true},
      {"32 refs", [](ExternalExecutionReport& r) { r.detail_references.assign(32, "log.txt"); }, true},
      {"33 refs", [](ExternalExecutionReport& r) { r.detail_references.assign(33, "log.txt"); }, false},
      {"blank ref", [](ExternalExecutionReport& r) { r.detail_references = {" "}; }, false},
      {"ref 4097", [](ExternalExecutionReport& r) { r.detail_references = {std::string(4097, 'r')}; }, false},
  };
  for (const auto& c : cases) {
    auto r = good();
    c.edit(r);
    auto s = validate_external_report(r);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(
          s.error().display(),
          "invalid input: external report requires version 1, bounded identities, timestamp, summary and "
          "references")
          << c.name;
    }
  }
}

TEST(ExternalReport, SecretAfterBounds) {
  auto r = good();
  r.summary = "connected with postgres://user:pa55@db.example/app";
  EXPECT_EQ(validate_external_report(r).error().kind, ErrorKind::RuleViolation);
  r.version = 2;
  EXPECT_EQ(validate_external_report(r).error().kind, ErrorKind::InvalidInput);
}

TEST(ExternalReport, Form) {
  auto r = good();
  r.detail_references = {"a.log"};
  Json v = codec::to_json(r);
  EXPECT_EQ(
      json::compact(v),
      R"({"agent_id":"agent","detail_references":["a.log"],"execution_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
      R"("host_id":"host","host_work_key":"work","native_session":"sess","observed_at":5,)"
      R"("origin":"host_observed","phase":"waiting_user","request_key":"req-1","summary":"ran tests","version":1})");
  EXPECT_EQ(*codec::read<execution::ExternalExecutionReport>(v), r);
  EXPECT_EQ(codec::to_json(ExternalReportPhase::Interrupted), Json("interrupted"));
  EXPECT_EQ(codec::read<execution::ExternalExecutionReport>(Json(1)).error().display(),
            "invalid type: integer `1`, expected struct ExternalExecutionReport");
}

TEST(ExternalReport, AHandedInReportHoldsTheTwelveMembersOnly) {
  const std::string object = json::compact(codec::to_json(good()));
  const std::string array =
      R"([1,"req-1","01ARZ3NDEKTSV4RRFFQ69G5FAV","host","work","sess","agent","host_observed","waiting_user",5,)"
      R"("ran tests")";
  struct Case {
    std::string document;
    bool read;
  };
  const Case cases[] = {
      {object + " \n", true},
      {array + "]", true},
      {array + R"(,["a.log"]])", true},
      {object.substr(0, object.size() - 1) + R"(,"note":1})", false},
      {array + R"(,[],1])", false},
      {object + " x", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto report = read_external_execution_report(c.document);
    EXPECT_EQ(report.has_value(), c.read) << (report ? std::string() : report.error().display());
  }
  EXPECT_EQ(*read_external_execution_report(array + "]"), good());
}

}  // namespace
}  // namespace kiv::core::execution
