// `kiv search` and `kiv capabilities`: two top-level commands without
// subcommands, each read into one record.
#pragma once

#include "core/args/command_table.hpp"
#include "runtime/search/search_operation.hpp"

namespace kiv::cli::inline catalog {

using runtime::search::kDefaultSearchLimit;
using SearchArgs = runtime::search::SearchInput;

namespace search_grammar {
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;
using core::args::Word;

// Not the words of `object list`: `work_item` and `event` are accepted here alone, while `source`,
// `relation` and `artifact` are not, so the two tables cannot share one array.
inline constexpr Word kTypes[] = {{"goal"}, {"plan"},     {"rule"},     {"work_item"},
                                  {"work"}, {"decision"}, {"evidence"}, {"event"}};
// Not marked required, unlike the positionals of `object`, so a search can be made by filters
// alone.
inline constexpr Positional kSearchPositionals[] = {{.name = "text", .value_name = "TEXT"}};
// An option whose name differs from its record member names that member: `--type` fills kind and
// `--work` fills work_item_key. Renaming either member means changing the text here too.
inline constexpr Option kSearchOptions[] = {
    {.name = "type", .kind = ValueKind::Word, .value_name = "KIND", .words = kTypes, .member = "kind"},
    {.name = "status", .value_name = "STATUS"},
    {.name = "work", .value_name = "WORK_ITEM_KEY", .member = "work_item_key"},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<kDefaultSearchLimit>},
    {.name = "cached",
     .kind = ValueKind::Flag,
     .help = "Read last recorded facts without refreshing authoritative files"},
};

}  // namespace search_grammar

inline constexpr core::args::Command kSearchCommand{
    .name = "search",
    .about = "Search bounded summaries, optionally filtering by entity type, status or work item",
    .options = search_grammar::kSearchOptions,
    .positionals = search_grammar::kSearchPositionals,
};

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
