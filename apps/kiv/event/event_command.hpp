// `kiv event`: append a validated caller event, read one immutable event, page
// through bounded event history. Its grammar and the runners of its
// operations; the records its lines are read into stand in event_args.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/args/command_table.hpp"
#include "kiv/common/read_windows.hpp"
#include "kiv/event/event_args.hpp"
#include "kiv/frame/record_fields.hpp"
#include "runtime/events/append_input.hpp"

namespace kiv::cli::inline event {

namespace event_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;
using core::event_payload::kDefaultImportance;

// `member` names the record field where it differs from the option: --type fills event_type and
// --payload fills payload_file. --session must be a ULID, while --work and --branch set no kind
// here; the history filters below are stricter and do require a ULID for --branch.
inline constexpr Option kAppendOptions[] = {
    {.name = "work", .value_name = "WORK"},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "type", .value_name = "EVENT_TYPE", .required = true, .member = "event_type"},
    {.name = "importance", .value_name = "IMPORTANCE", .default_value = kDefaultImportance},
    {.name = "summary", .value_name = "SUMMARY", .required = true},
    {.name = "payload",
     .kind = ValueKind::Path,
     .value_name = "PAYLOAD",
     .help = "Optional JSON payload file, relative to the project root; at most 1 MiB",
     .member = "payload_file"},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// The id is a bare argument, not an option, as in `kiv event show ID --full`.
inline constexpr Positional kShowPositionals[] = {
    {.name = "id", .value_name = "ID", .kind = ValueKind::Ulid, .required = true}};
// The default is the runtime's own constant turned into decimal text, so the grammar follows when
// that constant changes. No rule here ties --max-bytes to --full.
inline constexpr Option kShowOptions[] = {
    {.name = "full", .kind = ValueKind::Flag},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .help = "Maximum payload bytes for a full read",
     .default_value = core::args::decimal<runtime::events::kDefaultPayloadBytes>},
};

// Each conflict is declared from both sides, so a new one needs an entry on both options. --work
// and --session may be combined, but either one together with --source is refused.
inline constexpr std::string_view kConflictsSource[] = {"source"};
inline constexpr std::string_view kConflictsWorkAndSession[] = {"work", "session"};
inline constexpr std::string_view kConflictsMain[] = {"main"};
inline constexpr std::string_view kConflictsBranch[] = {"branch"};
// --branch and --main exclude each other and neither is required, so a line may also leave both
// out. --event-type and --importance combine with every other filter.
inline constexpr Option kHistoryFilters[] = {
    {.name = "work", .value_name = "WORK", .conflicts = kConflictsSource},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .conflicts = kConflictsSource},
    {.name = "source", .value_name = "SOURCE", .conflicts = kConflictsWorkAndSession},
    {.name = "event-type", .value_name = "EVENT_TYPE"},
    {.name = "importance", .value_name = "IMPORTANCE"},
    {.name = "branch", .kind = ValueKind::Ulid, .value_name = "BRANCH", .conflicts = kConflictsMain},
    {.name = "main", .kind = ValueKind::Flag, .conflicts = kConflictsBranch},
};
// A command takes a single option list, so the filters and the shared window options are joined
// into one array, filters first.
inline constexpr auto kHistoryOptions =
    join_options(kHistoryFilters, read_window_grammar::kHistoryWindowOptions);

// The runner table is asserted against this tree at compile time, so a subcommand added here needs
// its runner row as well.
inline constexpr Command kSubcommands[] = {
    {.name = "append",
     .about = "Append a caller event through the same validated domain operation as MCP",
     .options = kAppendOptions},
    {.name = "show",
     .about = "Read immutable event metadata. --full explicitly includes its payload",
     .options = kShowOptions,
     .positionals = kShowPositionals},
    {.name = "history",
     .about = "Page through bounded event summaries; bodies require event show --full",
     .options = kHistoryOptions},
};
}  // namespace event_grammar

// A bare `kiv event` names no operation, so a subcommand is mandatory.
inline constexpr core::args::Command kEventCommand{
    .name = "event",
    .about = "Append validated events or inspect immutable events and bounded history",
    .subcommands = event_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> event_runners();

// clang-format off
}  // namespace kiv::cli::event
// clang-format on
