// `kiv session`: starting, resuming, listing, showing, checkpointing and
// ending an explicitly identified agent session, and `session compaction`,
// which observes a host's native compaction. Their grammar and the runners of
// its operations; the records its lines are read into stand in session_args.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/common/option_values.hpp"
#include "kiv/common/selection_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/session/session_args.hpp"

namespace kiv::cli::inline session {

namespace session_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

// Named by `needs` on the `--ttl-ms` options of resume and start: a line with `--ttl-ms` but no
// `--claim` is refused as missing a required option. The names stand without their dashes.
inline constexpr std::string_view kClaim[] = {"claim"};
// Only resume's `claim` declares this conflict, yet it holds in whichever order the two flags are
// typed.
inline constexpr std::string_view kNoClaim[] = {"no-claim"};

// The line names a file instead of carrying the JSON itself, and a bare `observe` is refused while
// parsing.
inline constexpr Option kObserveOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
};
// The session alone is enough and leaves the flag false; the flag without a session is refused.
inline constexpr Option kInspectOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "include-observation", .kind = ValueKind::Flag},
};
// All three are required. A ULID option refuses a word such as `work_progressed` while parsing,
// and the unsigned revision may be 0.
inline constexpr Option kDeferOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "observation-event-id",
     .kind = ValueKind::Ulid,
     .value_name = "OBSERVATION_EVENT_ID",
     .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};
// Reached through the `compaction` entry of kSubcommands, which requires one of these: a bare
// `session compaction` shows help.
inline constexpr Command kCompactionSubcommands[] = {
    {.name = "observe",
     .about = "Record a completed native compaction from bounded, attributed host JSON",
     .options = kObserveOptions},
    {.name = "inspect",
     .about = "Read the latest assessment; observations/costs are included only on request",
     .options = kInspectOptions},
    {.name = "defer",
     .about = "Defer this observation's suggestion until the next compaction, without switching sessions",
     .options = kDeferOptions},
};

// `from-session` and its alias fill one record key, so giving both counts as a repeated option.
// `claim` and `no-claim` also share a key, set to `acquire` or `none`; with neither, the record
// keeps its inherit mode. `--ttl-ms` can therefore never go with `--no-claim`: it needs `--claim`,
// which conflicts. The repeatable options fill plural keys and are not split at commas, so `--tag
// a,b` is one tag.
inline constexpr Option kResumeOptions[] = {
    {.name = "from-session",
     .kind = ValueKind::Ulid,
     .value_name = "FROM_SESSION",
     .alias = "session",
     .member = "session"},
    {.name = "work", .value_name = "WORK"},
    {.name = "agent", .value_name = "AGENT", .required = true},
    {.name = "provider", .value_name = "PROVIDER", .required = true},
    {.name = "model", .value_name = "MODEL", .required = true},
    {.name = "claim",
     .kind = ValueKind::Flag,
     .help = "Explicitly acquire a new claim, even when the predecessor has none",
     .conflicts = kNoClaim,
     .sets = "acquire"},
    {.name = "no-claim",
     .kind = ValueKind::Flag,
     .help = "Release predecessor claims without inheriting one; default preserves a still-live claim",
     .member = "claim",
     .sets = "none"},
    {.name = "ttl-ms", .kind = ValueKind::Unsigned, .value_name = "TTL_MS", .needs = kClaim},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
    {.name = "budget",
     .kind = ValueKind::Unsigned,
     .value_name = "BUDGET",
     .default_value = core::args::decimal<runtime::session::kDefaultResumeBudget>},
    {.name = "path", .value_name = "PATH", .repeatable = true, .member = "paths"},
    {.name = "tag", .value_name = "TAG", .repeatable = true, .member = "tags"},
    {.name = "goal", .value_name = "GOAL", .repeatable = true, .member = "goals"},
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
};

// Here `claim` is a plain flag, without the `sets` word and the `no-claim` partner it has in
// resume, as no option of `start` names a predecessor whose claim could be kept. Without `--work`
// the line is still accepted.
inline constexpr Option kStartOptions[] = {
    {.name = "work", .value_name = "WORK"},
    {.name = "agent", .value_name = "AGENT", .required = true},
    {.name = "provider", .value_name = "PROVIDER", .required = true},
    {.name = "model", .value_name = "MODEL", .required = true},
    {.name = "claim", .kind = ValueKind::Flag},
    {.name = "ttl-ms", .kind = ValueKind::Unsigned, .value_name = "TTL_MS", .needs = kClaim},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// The default limit is made from the runtime's own constant, so the grammar cannot drift away from
// it. An explicit `--limit 0` is accepted too, since the grammar sets no lower bound.
inline constexpr Option kListOptions[] = {
    {.name = "active", .kind = ValueKind::Flag},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<runtime::session::kDefaultSessionListLimit>},
};

// The record's key is the tool's `session`.
inline constexpr Positional kShowId[] = {
    {.name = "session", .value_name = "ID", .kind = ValueKind::Ulid, .required = true}};

// An array of its own, so that join_options can place it between the shared selection options and
// the tails of both checkpoint and end.
inline constexpr Option kWorkOption[] = {{.name = "work", .value_name = "WORK"}};
// The revision can be given as `--expected-project-revision` or `--expected-revision`. Both fill
// `expected_revision`, one of them is required, and the two together are refused as a repeated
// option. `--open-loop a --open-loop b` gives the list a, b in that order.
inline constexpr Option kCheckpointTail[] = {
    {.name = "context-hash", .value_name = "CONTEXT_HASH", .required = true},
    {.name = "digest", .value_name = "DIGEST", .required = true},
    {.name = "next-action", .value_name = "NEXT_ACTION", .required = true},
    {.name = "open-loop", .value_name = "OPEN_LOOP", .repeatable = true, .member = "open_loops"},
    {.name = "changed-entity",
     .value_name = "CHANGED_ENTITY",
     .help = "Additional caller-reported references; kept separate from observed changes",
     .repeatable = true,
     .member = "changed_entities"},
    {.name = "expected-project-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .help = "Expected project revision from session show, not session.revision",
     .required = true,
     .alias = "expected-revision",
     .member = "expected_revision"},
};
// Words are matched with their case: `interrupted` is accepted and `Ended` is not. Without the
// option the record gets `ended`.
inline constexpr Option kEndOutcome[] = {
    {.name = "outcome",
     .kind = ValueKind::Word,
     .value_name = "OUTCOME",
     .default_value = "ended",
     .words = kSessionEndOutcomeWords},
};
// Joined from shared arrays, so a change to kSelectionOptions or kWorkOption reaches both
// checkpoint and end. `auto` leaves the type of the result to join_options.
inline constexpr auto kCheckpointOptions =
    core::args::join_options(kSelectionOptions, kWorkOption, kCheckpointTail);
// The revision is the common option here, whereas checkpoint defines its own with an alias. It is
// required, so a bare `end` is refused even though the outcome has a default.
inline constexpr auto kEndOptions =
    core::args::join_options(kSelectionOptions, kWorkOption, kEndOutcome, common_options::kExpectedRevision);

// The same sentence opens kStartLongAbout as a separate literal, so a change to one has to be made
// in the other.
inline constexpr std::string_view kStartAbout =
    "Refresh sources and start a session at the supplied project revision";
// Adjacent literals are joined with nothing between them, so each piece must carry its own
// trailing space. The blank line parts the summary from the details. The text names output keys
// that scripts may read, so it has to change together with what `start` prints.
inline constexpr std::string_view kStartLongAbout =
    "Refresh sources and start a session at the supplied project revision.\n\n"
    "JSON output (`--json`): one object with `ok`, `project_revision`, `session`, `claim` and `event`. - "
    "`session.id` is the KIV session id to reuse in later `--session` options (e.g. `jq -er '.session.id'`); "
    "it is "
    "not the native chat id. - `claim` is the acquired claim or `null` without `--claim`; it carries `id`, "
    "`work_item_id`, `agent_id`, `session_id`, `status`. - The claim is runtime ownership only; it does not "
    "rewrite source work status.";

// In help order.
inline constexpr Command kSubcommands[] = {
    {.name = "compaction",
     .about = "Observe native compaction and assess continuity without opening a session",
     .subcommands = kCompactionSubcommands,
     .subcommand_required = true},
    {.name = "resume",
     .about = "Refresh current facts and continue work in a new agent/provider/model session",
     .options = kResumeOptions},
    {.name = "start", .about = kStartAbout, .long_about = kStartLongAbout, .options = kStartOptions},
    {.name = "list", .options = kListOptions},
    {.name = "show",
     .about = "Show the session, its checkpoint, inherited handoff and claims",
     .positionals = kShowId},
    {.name = "checkpoint",
     .about = "Save observed session/source changes with caller-supplied progress and last-used context hash",
     .options = kCheckpointOptions},
    {.name = "end",
     .about = "Close the session and release all of its active claims, even if sources are unavailable",
     .options = kEndOptions},
};
}  // namespace session_grammar

// A bare `kiv session` shows help because a subcommand is required. The runner table behind
// session_runners is checked against the tree of this name, so a new subcommand that runs an
// operation needs a row there as well.
inline constexpr core::args::Command kSessionCommand{
    .name = "session",
    .about = "Start, inspect, checkpoint or end an explicitly identified agent session",
    .subcommands = session_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> session_runners();

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
