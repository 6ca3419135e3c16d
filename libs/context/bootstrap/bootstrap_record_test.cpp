#include "context/bootstrap/bootstrap_record.hpp"

#include <gtest/gtest.h>

#include "context/bootstrap/bootstrap_text.hpp"
#include "context/testing/project_ids.hpp"
#include "core/codec/record.hpp"

namespace kiv::context::bootstrap {
namespace {

using testing::kProject;
constexpr const char* kWork = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
constexpr const char* kRules = "01HZX3V8K9Q2M4N6P7R8S9T0R0";
constexpr const char* kLedger = "01HZX3V8K9Q2M4N6P7R8S9T0L1";

values::RuleView rule(const char* id, uint64_t source_revision, std::optional<std::string> pointer) {
  values::RuleView r;
  r.id = id;
  r.external_key = "R";
  r.revision = 2;
  r.source_ref = {kRules, "rules.md", source_revision, "sha256:" + std::string(64, 'b'), pointer, 3, 4, {}};
  r.text = "Never push to main.";
  r.severity = core::Severity::Hard;
  return r;
}

Bootstrap sample(uint64_t project_revision) {
  Bootstrap b;
  b.project_id = kProject;
  b.project_key = "demo";
  b.project_name = "Demo";
  b.project_revision = project_revision;
  BootstrapWorkRow w;
  w.id = kWork;
  w.external_key = "W-1";
  w.title = "Title";
  w.status = core::WorkStatus::InProgress;
  w.raw_status = "In progress";
  w.next_action = "ship";
  w.revision = 3;
  w.source_ref = {kLedger, "work.md", project_revision, "sha256:" + std::string(64, 'a'), "#w-1", 1, 5, {}};
  b.work = w;
  b.selection_basis = "explicit_work";
  b.checkpoint_origin = "none";
  b.critical_rules = {rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", 7, std::nullopt),
                      rule("01HZX3V8K9Q2M4N6P7R8S9T0R2", project_revision, std::string("#r2")),
                      rule("01HZX3V8K9Q2M4N6P7R8S9T0R3", 7, std::string("#r3"))};
  b.source_revisions = {
      {kLedger, project_revision, "sha256:" + std::string(64, 'a'), core::SourceFreshness::Fresh, "work.md"}};
  b.complete = true;
  return b;
}

const budget::WorkstreamBinding kBinding{1, "01HZX3V8K9Q2M4N6P7R8S9T0WS", 2, 9, "reader"};

TEST(BootstrapText, PlainFormLinesAndSpans) {
  auto rendered = render_bootstrap_text(sample(8), std::nullopt);
  ASSERT_TRUE(rendered);
  const std::string work_lines =
      "Work: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0W1] r3 \u2014 Title\n"
      "Phase: unspecified | Status: In progress (InProgress)\n"
      "Next: ship\n"
      "Blocker: none\n";
  EXPECT_EQ(rendered->text,
            "KIV L0 Bootstrap\n"
            "Project: Demo [demo] 01HZX3V8K9Q2M4N6P7R8S9T0VA\n"
            "Revision: 8 | Branch: main\n" +
                work_lines +
                "Work source: 01HZX3V8K9Q2M4N6P7R8S9T0L1#w-1@r8\n"
                "Session: none\n"
                "Hard rules [01HZX3V8K9Q2M4N6P7R8S9T0R0@r7]:\n"
                "[/]\nNever push to main.\n"
                "[#r3]\nNever push to main.\n"
                "Hard rules [01HZX3V8K9Q2M4N6P7R8S9T0R0@r8]:\n"
                "[#r2]\nNever push to main.\n"
                "Checkpoint: none for selected work\n"
                "Bootstrap: complete\n"
                "Compile L1 before execution.\n");
  ASSERT_EQ(rendered->spans.size(), 4u);
  const auto& w = rendered->spans[0];
  EXPECT_EQ(w.kind, "work_item");
  EXPECT_EQ(rendered->text.substr(w.start, w.end - w.start), work_lines);
  // Rules in the order written: R1 and R3 under the first heading, then R2.
  EXPECT_EQ(rendered->spans[1].id, "01HZX3V8K9Q2M4N6P7R8S9T0R1");
  EXPECT_EQ(rendered->spans[2].id, "01HZX3V8K9Q2M4N6P7R8S9T0R3");
  const auto& r = rendered->spans[3];
  EXPECT_EQ(rendered->text.substr(r.start, r.end - r.start), "[#r2]\nNever push to main.\n");
  EXPECT_EQ(r.revision, 2u);
}

TEST(BootstrapText, WorkstreamFormLeavesRevisionsOut) {
  auto rendered = render_bootstrap_text(sample(8), kBinding);
  ASSERT_TRUE(rendered);
  const std::string& t = rendered->text;
  EXPECT_NE(t.find("Workstream: 01HZX3V8K9Q2M4N6P7R8S9T0WS | authority 2 | ownership 9 | Branch: main\n"),
            std::string::npos);
  EXPECT_NE(t.find("Work source: 01HZX3V8K9Q2M4N6P7R8S9T0L1\nSession: none\n"
                   "Required rules [01HZX3V8K9Q2M4N6P7R8S9T0R0]:\n"
                   "[01HZX3V8K9Q2M4N6P7R8S9T0R1@r2]\nNever push to main.\n"
                   "[01HZX3V8K9Q2M4N6P7R8S9T0R2@r2]\nNever push to main.\n"
                   "[01HZX3V8K9Q2M4N6P7R8S9T0R3@r2]\nNever push to main.\n"
                   "Checkpoint: none"),
            std::string::npos);
  EXPECT_EQ(t.find("Revision:"), std::string::npos);
}

TEST(BootstrapHash, PlainHashFollowsTheRevisionWorkstreamHashDoesNot) {
  BootstrapRequest request{std::string("W-1"), std::nullopt, std::nullopt, 5000};
  auto hash = [&](uint64_t revision, const std::optional<budget::WorkstreamBinding>& binding) {
    Bootstrap b = sample(revision);
    auto text = render_bootstrap_text(b, binding);
    values::SourceRecord ledger;
    ledger.id = kLedger;
    ledger.adapter = "markdown";
    ledger.format = "markdown";
    ledger.role = "primary";
    ledger.config = core::Json{{"ratio", 0.5}};
    auto descriptors = collect_source_descriptors({ledger}, {kLedger});
    return bootstrap_context_hash(request, b, text->text, binding, descriptors);
  };
  EXPECT_NE(hash(8, std::nullopt), hash(9, std::nullopt));
  EXPECT_EQ(hash(8, kBinding), hash(9, kBinding));
  EXPECT_EQ(hash(8, kBinding).size(), 64u);
}

TEST(BootstrapRecord, FormsAndKeyOrder) {
  Bootstrap b = sample(8);
  b.work.reset();
  std::string compact = core::codec::to_text(b);
  EXPECT_TRUE(
      compact.starts_with("{\"project_id\":\"01HZX3V8K9Q2M4N6P7R8S9T0VA\",\"project_key\":\"demo\","
                          "\"project_name\":\"Demo\",\"project_revision\":8,\"branch_id\":null,"
                          "\"work\":null,\"selection_basis\":\"explicit_work\",\"session\":null,"
                          "\"checkpoint\":null,"))
      << compact;
  const core::Json value = core::codec::to_json(b);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"branch_id", "checkpoint", "checkpoint_origin", "complete",
                                      "critical_rules", "execution_context_complete", "executions", "gaps",
                                      "project_id", "project_key", "project_name", "project_revision",
                                      "selection_basis", "session", "source_revisions", "work"}));
  EXPECT_EQ(core::codec::to_text(BootstrapRequest{}),
            "{\"work_item_key\":null,\"session_id\":null,\"agent_id\":null,\"token_budget\":0}");
  BootstrapContext context;
  EXPECT_FALSE(core::codec::to_json(context).contains("workstream_identity"));
  context.workstream_identity = kBinding;
  EXPECT_TRUE(core::codec::to_json(context).contains("workstream_identity"));
  // A float in a source configuration is written in the compact writer's frozen form.
  values::SourceRecord s;
  s.id = kLedger;
  s.config = core::Json{{"ratio", 0.5}};
  EXPECT_EQ(
      core::json::compact(collect_source_descriptors({s}, {kLedger})),
      "[{\"adapter\":\"\",\"config\":{\"ratio\":0.5},\"format\":\"\",\"id\":\"01HZX3V8K9Q2M4N6P7R8S9T0L1\","
      "\"role\":\"\"}]");
  EXPECT_EQ(collect_source_descriptors({s}, {}), core::Json::array());
}

}  // namespace
}  // namespace kiv::context::bootstrap
