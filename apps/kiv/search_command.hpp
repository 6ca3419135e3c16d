// `kiv search` and `kiv capabilities`: two top-level commands without
// subcommands, each read into one record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record.hpp"
#include "kiv/frame/record_fields.hpp"

namespace kiv::cli {

// The number of matches a search shows unless told otherwise.
inline constexpr uint64_t kDefaultSearchLimit = 10;

struct SearchArgs {
  std::optional<std::string> text;
  std::optional<std::string> kind;  // the accepted word as typed; the handler reads "work" as "work_item"
  std::optional<std::string> status;
  std::optional<std::string> work_item_key;
  uint64_t limit = kDefaultSearchLimit;
  bool cached = false;
};

}  // namespace kiv::cli

namespace kiv::core::codec {
KIV_RECORD(cli::SearchArgs);
}  // namespace kiv::core::codec

namespace kiv::cli {

namespace search_grammar {
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;
using core::args::Word;

inline constexpr Word kTypes[] = {{"goal"}, {"plan"},     {"rule"},     {"work_item"},
                                  {"work"}, {"decision"}, {"evidence"}, {"event"}};
inline constexpr Positional kSearchPositionals[] = {{.name = "text", .value_name = "TEXT"}};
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

ReadResult<SearchArgs> read_search_args(const core::args::Matches& search);

}  // namespace kiv::cli
