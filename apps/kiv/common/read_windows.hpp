// Two argument groups shared by the read commands: the bounded read of one
// registered source (`source show`) and the paging window over immutable event
// history (`source history` and `event history` page the same way).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/args/command_table.hpp"
#include "kiv/frame/record_fields.hpp"
#include "runtime/events/history_inputs.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::cli::inline common {

using runtime::events::HistoryWindow;
using runtime::source_maintenance::SourceRead;

namespace read_window_grammar {
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

inline constexpr std::string_view kNeedsEndLine[] = {"end-line", "content"};
inline constexpr std::string_view kNeedsStartLine[] = {"start-line", "content"};
inline constexpr std::string_view kConflictsCursor[] = {"cursor"};
inline constexpr std::string_view kConflictsAfterRevision[] = {"after-revision"};

inline constexpr Positional kReference[] = {
    {.name = "reference", .value_name = "REFERENCE", .required = true}};

inline constexpr Option kSourceReadOptions[] = {
    {.name = "content", .kind = ValueKind::Flag},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .help = "Cap applies to the whole source read, even when a line range is selected",
     .default_value = core::args::decimal<runtime::source_maintenance::kDefaultReadBytes>},
    {.name = "source-revision", .kind = ValueKind::Unsigned, .value_name = "SOURCE_REVISION"},
    {.name = "fingerprint", .value_name = "FINGERPRINT"},
    {.name = "start-line", .kind = ValueKind::Unsigned, .value_name = "START_LINE", .needs = kNeedsEndLine},
    {.name = "end-line", .kind = ValueKind::Unsigned, .value_name = "END_LINE", .needs = kNeedsStartLine},
};

// The bounds of a page of history; `cursor`, which continues a page, is each
// command's own (its help and what it needs differ).
inline constexpr Option kAfterRevision{.name = "after-revision",
                                       .kind = ValueKind::Unsigned,
                                       .value_name = "AFTER_REVISION",
                                       .default_value = "0",
                                       .conflicts = kConflictsCursor};
inline constexpr Option kThroughRevision{
    .name = "through-revision", .kind = ValueKind::Unsigned, .value_name = "THROUGH_REVISION"};
inline constexpr Option kHistoryLimit{
    .name = "limit",
    .kind = ValueKind::Unsigned,
    .value_name = "LIMIT",
    .default_value = core::args::decimal<runtime::events::kDefaultHistoryLimit>};

inline constexpr Option kHistoryWindowOptions[] = {
    kAfterRevision,
    kThroughRevision,
    {.name = "cursor",
     .value_name = "CURSOR",
     .help = "JSON next_cursor from the preceding page; repeat the same scope and upper bound",
     .conflicts = kConflictsAfterRevision},
    kHistoryLimit,
};
}  // namespace read_window_grammar

// From the parse results of a command that carries these groups.
ReadResult<HistoryWindow> read_history_window(const core::args::Matches& m);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
