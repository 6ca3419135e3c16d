#include "kiv/session_command.hpp"

#include <utility>

#include "kiv/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<CompactionObserveArgs, ParseError> read_observe_args(const Matches& m) {
  FieldReader r(m);
  CompactionObserveArgs a;
  a.input = r.text("input");
  return r.finish(std::move(a));
}

std::expected<CompactionInspectArgs, ParseError> read_inspect_args(const Matches& m) {
  FieldReader r(m);
  CompactionInspectArgs a;
  a.session = r.text("session");
  a.include_observation = r.flag("include-observation");
  return r.finish(std::move(a));
}

std::expected<CompactionDeferArgs, ParseError> read_defer_args(const Matches& m) {
  FieldReader r(m);
  CompactionDeferArgs a;
  a.session = r.text("session");
  a.observation_event_id = r.text("observation-event-id");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

std::expected<SessionStartArgs, ParseError> read_start_args(const Matches& m) {
  FieldReader r(m);
  SessionStartArgs a;
  a.work = r.optional_text("work");
  a.agent = r.text("agent");
  a.provider = r.text("provider");
  a.model = r.text("model");
  a.claim = r.flag("claim");
  a.ttl_ms = r.optional_number("ttl-ms");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

std::expected<SessionListArgs, ParseError> read_session_list_args(const Matches& m) {
  FieldReader r(m);
  SessionListArgs a;
  a.active = r.flag("active");
  a.limit = r.number("limit");
  return r.finish(std::move(a));
}

std::expected<SessionShowArgs, ParseError> read_session_show_args(const Matches& m) {
  FieldReader r(m);
  SessionShowArgs a;
  a.id = r.text("id");
  return r.finish(std::move(a));
}

std::expected<CheckpointArgs, ParseError> read_checkpoint_args(const Matches& m) {
  FieldReader r(m);
  CheckpointArgs a;
  a.selection = read_selection(r);
  a.work = r.optional_text("work");
  a.context_hash = r.text("context-hash");
  a.digest = r.text("digest");
  a.next_action = r.text("next-action");
  a.open_loop = r.list("open-loop");
  a.changed_entity = r.list("changed-entity");
  a.expected_revision = r.number("expected-project-revision", "expected_revision");
  return r.finish(std::move(a));
}

std::expected<EndArgs, ParseError> read_end_args(const Matches& m) {
  FieldReader r(m);
  EndArgs a;
  a.selection = read_selection(r);
  a.work = r.optional_text("work");
  // The grammar admits only the outcome words, so an unknown one means a missing value.
  const auto outcome = parse_end_outcome(r.text("outcome"));
  if (outcome) a.outcome = *outcome;
  a.expected_revision = r.number("expected-revision");
  if (!outcome) return std::unexpected(missing_field("outcome"));
  return r.finish(std::move(a));
}

using CompactionReader = std::expected<CompactionCommand, ParseError> (*)(const Matches&);
constexpr CompactionReader kCompactionReaders[] = {
    read_into<CompactionCommand, read_observe_args>,
    read_into<CompactionCommand, read_inspect_args>,
    read_into<CompactionCommand, read_defer_args>,
};
static_assert(std::size(kCompactionReaders) == std::size(session_grammar::kCompactionSubcommands));

using SessionReader = std::expected<SessionCommand, ParseError> (*)(const Matches&);
constexpr SessionReader kSessionReaders[] = {
    read_into<SessionCommand, read_compaction_command>, read_into<SessionCommand, read_resume_args>,
    read_into<SessionCommand, read_start_args>,         read_into<SessionCommand, read_session_list_args>,
    read_into<SessionCommand, read_session_show_args>,  read_into<SessionCommand, read_checkpoint_args>,
    read_into<SessionCommand, read_end_args>,
};
static_assert(std::size(kSessionReaders) == std::size(session_grammar::kSubcommands));

}  // namespace

std::expected<ResumeArgs, ParseError> read_resume_args(const Matches& m) {
  FieldReader r(m);
  ResumeArgs a;
  a.from_session = r.optional_text("from-session");
  a.work = r.optional_text("work");
  a.agent = r.text("agent");
  a.provider = r.text("provider");
  a.model = r.text("model");
  a.claim = r.flag("claim");
  a.no_claim = r.flag("no-claim");
  a.ttl_ms = r.optional_number("ttl-ms");
  a.expected_revision = r.number("expected-revision");
  a.budget = r.number("budget");
  a.path = r.optional_list("path");
  a.tag = r.optional_list("tag");
  a.goal = r.list("goal");
  a.source_sha = r.optional_text("source-sha");
  return r.finish(std::move(a));
}

std::expected<CompactionCommand, ParseError> read_compaction_command(const Matches& compaction) {
  auto chosen = chosen_subcommand(compaction, session_grammar::kCompactionSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return kCompactionReaders[chosen->index](*chosen->matches);
}

std::expected<SessionCommand, ParseError> read_session_command(const Matches& session) {
  auto chosen = chosen_subcommand(session, session_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return kSessionReaders[chosen->index](*chosen->matches);
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kSessionRunners[] = {
    refuse_after_reading<read_compaction_command>, refuse_after_reading<read_resume_args>,
    refuse_after_reading<read_start_args>,         refuse_after_reading<read_session_list_args>,
    refuse_after_reading<read_session_show_args>,  refuse_after_reading<read_checkpoint_args>,
    refuse_after_reading<read_end_args>,
};
static_assert(std::size(kSessionRunners) == std::size(session_grammar::kSubcommands));

}  // namespace

CommandOutcome run_session_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, session_grammar::kSubcommands, kSessionRunners);
}

}  // namespace kiv::cli
