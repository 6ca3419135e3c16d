#include "kiv/work_command.hpp"

#include <array>
#include <utility>

#include "kiv/field_reader.hpp"
#include "kiv/mutation_handlers.hpp"
#include "kiv/work_actions.hpp"
#include "kiv/work_claims.hpp"
#include "kiv/work_management.hpp"
#include "kiv/work_prepare.hpp"
#include "kiv/work_reads.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<PrepareArgs, ParseError> read_prepare_args(const Matches& m) {
  FieldReader r(m);
  PrepareArgs a;
  a.work = r.text("work");
  a.session = r.optional_text("session");
  a.branch = r.optional_text("branch");
  a.goal = r.list("goal");
  a.source_sha = r.optional_text("source-sha");
  a.budget = r.optional_number("budget");
  a.response_view = r.text("response-view");
  return r.finish(std::move(a));
}

std::expected<CompletionArgs, ParseError> read_completion_args(const Matches& m) {
  FieldReader r(m);
  CompletionArgs a;
  a.work = r.text("work");
  a.report = r.text("report");
  a.evidence_key = r.text("evidence-key");
  a.source_sha = r.text("source-sha");
  a.level = r.text("level");
  a.branch = r.optional_text("branch");
  return r.finish(std::move(a));
}

std::expected<WorkCreateArgs, ParseError> read_work_create_args(const Matches& m) {
  FieldReader r(m);
  WorkCreateArgs a;
  a.input = r.optional_text("input");
  a.title = r.optional_text("title");
  a.request_key = r.optional_text("request-key");
  a.source = r.optional_text("source");
  a.accept = r.flag("accept");
  a.expected_preview = r.optional_text("expected-preview");
  a.expected_revision = r.optional_integer("expected-revision");
  return r.finish(std::move(a));
}

std::expected<WorkCreateStatusArgs, ParseError> read_create_status_args(const Matches& m) {
  FieldReader r(m);
  WorkCreateStatusArgs a;
  a.key = r.text("key");
  return r.finish(std::move(a));
}

std::expected<WorkCreateRecoverArgs, ParseError> read_create_recover_args(const Matches& m) {
  FieldReader r(m);
  WorkCreateRecoverArgs a;
  a.key = r.text("key");
  a.expected_revision = r.integer("expected-revision");
  return r.finish(std::move(a));
}

std::expected<CompleteArgs, ParseError> read_complete_args(const Matches& m) {
  FieldReader r(m);
  CompleteArgs a;
  a.work = r.text("work");
  a.session = r.text("session");
  a.reason = r.text("reason");
  a.input = r.text("input");
  a.expected_revision = r.number("expected-revision");
  a.response_view = r.text("response-view");
  return r.finish(std::move(a));
}

using ArgsReader = std::expected<WorkCommand::Args, ParseError> (*)(const Matches&);

struct WorkSubcommandReader {
  WorkSubcommand subcommand;
  ArgsReader read;
};

// Parallel to the subcommand table.
constexpr WorkSubcommandReader kWorkReaders[] = {
    {WorkSubcommand::Edit, read_into<WorkCommand::Args, read_edit_args>},
    {WorkSubcommand::Graph, read_into<WorkCommand::Args, read_args<WorkGraphInput>>},
    {WorkSubcommand::Assess, read_into<WorkCommand::Args, read_args<runtime::management::AssessInput>>},
    {WorkSubcommand::Manage, read_into<WorkCommand::Args, read_args<runtime::management::ManageInput>>},
    {WorkSubcommand::Prepare, read_into<WorkCommand::Args, read_prepare_args>},
    {WorkSubcommand::PrepareCompletion, read_into<WorkCommand::Args, read_completion_args>},
    {WorkSubcommand::Create, read_into<WorkCommand::Args, read_work_create_args>},
    {WorkSubcommand::CreateStatus, read_into<WorkCommand::Args, read_create_status_args>},
    {WorkSubcommand::CreateRecover, read_into<WorkCommand::Args, read_create_recover_args>},
    {WorkSubcommand::Progress, read_into<WorkCommand::Args, read_action_args>},
    {WorkSubcommand::Block, read_into<WorkCommand::Args, read_action_args>},
    {WorkSubcommand::Unblock, read_into<WorkCommand::Args, read_action_args>},
    {WorkSubcommand::Cancel, read_into<WorkCommand::Args, read_action_args>},
    {WorkSubcommand::Reopen, read_into<WorkCommand::Args, read_action_args>},
    {WorkSubcommand::Complete, read_into<WorkCommand::Args, read_complete_args>},
    {WorkSubcommand::Claim, read_into<WorkCommand::Args, read_args<runtime::session::ClaimArgs>>},
    {WorkSubcommand::Release, read_into<WorkCommand::Args, read_args<runtime::session::ReleaseArgs>>},
    {WorkSubcommand::History, read_into<WorkCommand::Args, read_args<runtime::session::HistoryArgs>>},
    {WorkSubcommand::Handoff, read_into<WorkCommand::Args, read_args<runtime::session::HandoffArgs>>},
    {WorkSubcommand::Show, read_into<WorkCommand::Args, read_args<WorkShowInput>>},
};
static_assert(std::size(kWorkReaders) == std::size(work_grammar::kSubcommands));

}  // namespace

std::expected<EditArgs, ParseError> read_edit_args(const Matches& m) {
  FieldReader r(m);
  EditArgs a;
  a.work = r.text("work");
  a.request_key = r.text("request-key");
  a.actor = r.text("actor");
  a.reason = r.text("reason");
  a.title = r.optional_text("title");
  a.summary = r.optional_text("summary");
  a.priority = r.optional_text("priority");
  a.next_action = r.optional_text("next-action");
  a.source_fingerprint = r.optional_text("source-fingerprint");
  a.accept = r.flag("accept");
  a.expected_preview = r.optional_text("expected-preview");
  a.expected_revision = r.optional_number("expected-revision");
  return r.finish(std::move(a));
}

std::expected<ActionArgs, ParseError> read_action_args(const Matches& m) {
  FieldReader r(m);
  ActionArgs a;
  a.work = r.text("work");
  a.session = r.text("session");
  a.reason = r.text("reason");
  a.next_action = r.optional_text("next-action");
  a.summary = r.optional_text("summary");
  a.blocker = r.optional_text("blocker");
  a.expected_revision = r.number("expected-revision");
  a.response_view = r.text("response-view");
  return r.finish(std::move(a));
}

std::expected<WorkCommand, ParseError> read_work_command(const Matches& work) {
  auto chosen = chosen_subcommand(work, work_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  const WorkSubcommandReader& reader = kWorkReaders[chosen->index];
  auto args = reader.read(*chosen->matches);
  if (!args) return std::unexpected(std::move(args).error());
  return WorkCommand{reader.subcommand, std::move(*args)};
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kWorkRunners[] = {
    run_read_suboperation<read_edit_args, run_work_edit>,
    run_suboperation<WorkGraphInput, run_work_graph>,
    run_suboperation<runtime::management::AssessInput, run_work_assess>,
    run_suboperation<runtime::management::ManageInput, run_work_manage>,
    run_suboperation<PrepareArgs, run_work_prepare>,
    run_suboperation<CompletionArgs, run_work_prepare_completion>,
    run_read_suboperation<read_work_create_args, run_work_create>,
    run_read_suboperation<read_create_status_args, run_work_create_status>,
    run_read_suboperation<read_create_recover_args, run_work_create_recover>,
    run_read_suboperation<read_action_args, run_work_action_of<core::WorkAction::Progress>>,
    run_read_suboperation<read_action_args, run_work_action_of<core::WorkAction::Block>>,
    run_read_suboperation<read_action_args, run_work_action_of<core::WorkAction::Unblock>>,
    run_read_suboperation<read_action_args, run_work_action_of<core::WorkAction::Cancel>>,
    run_read_suboperation<read_action_args, run_work_action_of<core::WorkAction::Reopen>>,
    run_read_suboperation<read_complete_args, run_work_complete>,
    run_suboperation<runtime::session::ClaimArgs, run_work_claim>,
    run_suboperation<runtime::session::ReleaseArgs, run_work_release>,
    run_suboperation<runtime::session::HistoryArgs, run_work_history>,
    run_suboperation<runtime::session::HandoffArgs, run_work_handoff>,
    run_suboperation<WorkShowInput, run_work_show>,
};
static_assert(std::size(kWorkRunners) == std::size(work_grammar::kSubcommands));

}  // namespace

CommandOutcome run_work_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, work_grammar::kSubcommands, kWorkRunners);
}

}  // namespace kiv::cli
