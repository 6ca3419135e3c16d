#include "kiv/context_command.hpp"

#include <type_traits>
#include <utility>

#include "kiv/context_handlers.hpp"
#include "kiv/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<ContextDeltaArgs, ParseError> read_context_delta_args(const Matches& m) {
  FieldReader r(m);
  ContextDeltaArgs a;
  a.work = r.optional_text("work");
  a.session = r.optional_text("session");
  a.agent = r.optional_text("agent");
  a.checkpoint = r.optional_text("checkpoint");
  a.after_revision = r.optional_number("after-revision");
  a.event_limit = r.number("event-limit");
  a.entity_limit = r.number("entity-limit");
  return r.finish(std::move(a));
}

// The compile options are those of `branch context`, with a branch and a delta baseline among them.
std::expected<CompileArgs, ParseError> read_compile_args(const Matches& m) {
  auto shared = read_branch_context_args(m);
  if (!shared) return std::unexpected(std::move(shared).error());
  BranchContextArgs& c = *shared;
  FieldReader r(m);
  return CompileArgs{c.work,
                     c.session,
                     c.detached,
                     c.agent,
                     r.optional_text("branch"),
                     std::move(c.goal),
                     std::move(c.path),
                     std::move(c.tag),
                     std::move(c.source_sha),
                     std::move(c.intent),
                     c.budget,
                     r.optional_text("checkpoint"),
                     r.optional_number("after-revision")};
}

std::expected<BootstrapArgs, ParseError> read_bootstrap_args(const Matches& m) {
  FieldReader r(m);
  BootstrapArgs a;
  a.work = r.optional_text("work");
  a.session = r.optional_text("session");
  a.agent = r.optional_text("agent");
  a.budget = r.number("budget");
  return r.finish(std::move(a));
}

using ContextReader = std::expected<ContextCommand, ParseError> (*)(const Matches&);
constexpr ContextReader kContextReaders[] = {
    read_into<ContextCommand, read_context_delta_args>,
    read_into<ContextCommand, read_compile_args>,
    read_into<ContextCommand, read_bootstrap_args>,
};
static_assert(std::size(kContextReaders) == std::size(context_grammar::kSubcommands));

}  // namespace

std::expected<BranchContextArgs, ParseError> read_branch_context_args(const Matches& m) {
  FieldReader r(m);
  BranchContextArgs a;
  a.work = r.optional_text("work");
  a.session = r.optional_text("session");
  a.detached = r.flag("detached");
  a.agent = r.optional_text("agent");
  a.goal = r.list("goal");
  a.path = r.optional_list("path");
  a.tag = r.optional_list("tag");
  a.source_sha = r.optional_text("source-sha");
  a.intent = r.text("intent");
  a.budget = r.number("budget");
  return r.finish(std::move(a));
}

std::expected<ContextCommand, ParseError> read_context_command(const Matches& context) {
  auto chosen = chosen_subcommand(context, context_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return kContextReaders[chosen->index](*chosen->matches);
}

CommandOutcome run_context_command(const GlobalOptions& globals, const Matches& matches) {
  auto command = read_context_command(matches);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return std::visit(
      [&frame](const auto& args) -> core::Status {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, ContextDeltaArgs>) return run_context_delta(frame, args);
        if constexpr (std::is_same_v<Args, CompileArgs>) return run_context_compile(frame, args);
        if constexpr (std::is_same_v<Args, BootstrapArgs>) return run_context_bootstrap(frame, args);
      },
      *command);
}

}  // namespace kiv::cli
