// `kiv object`: traverse every indexed object of one kind page by page, or read
// one projected object or immutable checkpoint. The grammar and the runners
// of its operations; the records are in object_args.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/args/command_table.hpp"
#include "kiv/catalog/object_args.hpp"
#include "kiv/common/option_values.hpp"
#include "kiv/frame/record_fields.hpp"

namespace kiv::cli::inline catalog {

namespace object_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;
using core::args::Word;

// No aliases here: `object list` takes the catalog's own words only.
inline constexpr Word kCatalogKinds[] = {{"goal"},   {"plan"},     {"rule"},     {"work"},    {"decision"},
                                         {"source"}, {"relation"}, {"artifact"}, {"evidence"}};
// The default word `active` appears again as text in kListOptions and as the initialiser of
// ListArgs::scope, so the three have to change together.
inline constexpr Word kCatalogScopes[] = {{"active"}, {"retired"}, {"all"}};

// The kind has to be one of kCatalogKinds and is then kept as text, because ListArgs::kind is a
// string; `object show` reads its kind into an enum instead.
inline constexpr Positional kListPositionals[] = {{.name = "kind",
                                                   .value_name = "KIND",
                                                   .kind = ValueKind::Word,
                                                   .words = kCatalogKinds,
                                                   .required = true}};
// The limit's default is written from the constant that also initialises ListArgs::limit, so the
// grammar's text and the record's number are both 20. The cursor has no default: a first page is
// asked for by leaving it out, which leaves the optional member empty.
inline constexpr Option kListOptions[] = {
    {.name = "scope",
     .kind = ValueKind::Word,
     .value_name = "SCOPE",
     .default_value = "active",
     .words = kCatalogScopes},
    {.name = "cursor",
     .value_name = "CURSOR",
     .help = "JSON next_cursor from the preceding page. Changes require a fresh traversal"},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<kDefaultListLimit>},
    {.name = "cached",
     .kind = ValueKind::Flag,
     .help = "Read last recorded facts without refreshing authoritative files"},
};

// Positionals are told apart by their order, so the kind has to come before the reference, as in
// `kiv object show KIND REFERENCE`.
inline constexpr Positional kShowPositionals[] = {
    {.name = "kind",
     .value_name = "KIND",
     .kind = ValueKind::Word,
     .words = kObjectKindWords,
     .required = true},
    {.name = "reference", .value_name = "REFERENCE", .required = true},
};
// entity-revision has no default, so leaving it out stays distinct from asking for revision 0: the
// record's member is an optional. max-bytes takes its default from kDefaultShowBytes, which also
// initialises the record, so 65536 is stated in one place.
inline constexpr Option kShowOptions[] = {
    {.name = "full", .kind = ValueKind::Flag},
    {.name = "cached",
     .kind = ValueKind::Flag,
     .help = "Use the last recorded projection when source refresh is unavailable"},
    {.name = "entity-revision", .kind = ValueKind::Unsigned, .value_name = "ENTITY_REVISION"},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .default_value = core::args::decimal<kDefaultShowBytes>},
};

// Both names have a row in kObjectRunners; a subcommand added here needs its record, its layout
// and its runner as well.
inline constexpr Command kSubcommands[] = {
    {.name = "list",
     .about = "Traverse all indexed objects with bounded pages and revision-bound cursors",
     .options = kListOptions,
     .positionals = kListPositionals},
    {.name = "show",
     .about = "Read one projected object by external key/ID, or an immutable checkpoint by ID",
     .options = kShowOptions,
     .positionals = kShowPositionals},
};
}  // namespace object_grammar

inline constexpr core::args::Command kObjectCommand{
    .name = "object",
    .about = "Read one referenced goal, plan, rule, work item or checkpoint",
    .subcommands = object_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> object_runners();

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
