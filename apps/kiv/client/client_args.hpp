// `kiv client`: bind a host conversation to its work session, persist what it
// intends next, receive lifecycle events, install hooks. The records and the
// grammar of its subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"
#include "runtime/client_hooks/client_inputs.hpp"

namespace kiv::cli::client {

namespace client_args {
using runtime::client_hooks::kUnreportedModel;
using Bind = runtime::client_hooks::ClientBindInput;
using Progress = runtime::client_hooks::ClientProgressInput;
using Show = runtime::client_hooks::ClientShowInput;
using Install = runtime::client_hooks::ClientInstallInput;
// Unlike the records of bind, progress and show, this one has no external session: the
// conversation's id arrives inside the event on stdin, as session_id.
struct Hook {
  std::string client;
  std::string work;
};
}  // namespace client_args

}  // namespace kiv::cli::client

namespace kiv::core::codec {
KIV_RECORD(cli::client::client_args::Hook);
}  // namespace kiv::core::codec

namespace kiv::cli::client {

namespace client_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

// Reaches bind, progress and show through kClient. hook and install carry shorter texts of their
// own, so a change here does not reach them.
inline constexpr std::string_view kClientHelp =
    "Host dialect. Required everywhere: `generic` for any host without a documented dialect; prefix its "
    "conversation "
    "ID, e.g. `--client generic --external-session cursor:<native-id>`. `codex` and `kimi` are documented "
    "native "
    "dialects. No default, so no dialect is implied as the product centre";
inline constexpr Option kClient{
    .name = "client", .value_name = "CLIENT", .help = kClientHelp, .required = true};
inline constexpr Option kExternalSession{
    .name = "external-session", .value_name = "EXTERNAL_SESSION", .required = true};
// Listed by bind, hook and install. progress and show do without it and are given only the client
// and the external session to go by.
inline constexpr Option kRequiredWork{.name = "work", .value_name = "WORK", .required = true};

// session and from-session may both be left out, and each then stays an empty optional. The Ulid
// kind also settles the spelling: the test passes kLowerUlid and reads back kUlid. The model falls
// back to kUnreportedModel, so the record has a text for it either way.
inline constexpr Option kBindOptions[] = {
    kClient,
    kExternalSession,
    kRequiredWork,
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "from-session", .kind = ValueKind::Ulid, .value_name = "FROM_SESSION"},
    {.name = "model", .value_name = "MODEL", .default_value = client_args::kUnreportedModel},
};
// open-loop may be given several times and the values keep the order of the line, so `--open-loop
// b --open-loop a` is read as b, a. clear-open-loops is a flag of its own, so the record tells an
// explicit clearing from a line that merely names no loop.
inline constexpr Option kProgressOptions[] = {
    kClient,
    kExternalSession,
    {.name = "next-action", .value_name = "NEXT_ACTION", .required = true},
    {.name = "digest", .value_name = "DIGEST"},
    {.name = "open-loop", .value_name = "OPEN_LOOP", .repeatable = true},
    {.name = "clear-open-loops", .kind = ValueKind::Flag},
};
inline constexpr Option kShowOptions[] = {kClient, kExternalSession};
// The client option is spelled out instead of taken from kClient because its help differs; the
// name and the required mark are the same and should stay so.
inline constexpr Option kHookOptions[] = {
    {.name = "client",
     .value_name = "CLIENT",
     .help = "Host dialect for the event envelope. Required: use `generic` unless a documented native "
             "dialect applies",
     .required = true},
    kRequiredWork,
};
inline constexpr Option kInstallOptions[] = {
    {.name = "client",
     .value_name = "CLIENT",
     .help = "Host dialect. Required. Only `codex` currently writes hook files",
     .required = true},
    kRequiredWork,
    {.name = "accept", .kind = ValueKind::Flag},
};
// The five names match the rows of kClientRunners, which tie each to its record and function; add
// or rename them together.
inline constexpr Command kClientSubcommands[] = {
    {.name = "bind",
     .about = "Bind one native conversation to its KIV work session, without acquiring a work claim",
     .options = kBindOptions},
    {.name = "progress",
     .about = "Persist the next action and open loops consumed by automatic checkpoints",
     .options = kProgressOptions},
    {.name = "show", .options = kShowOptions},
    {.name = "hook",
     .about = "Receive a documented lifecycle event as JSON on stdin; no transcript bodies are read",
     .options = kHookOptions},
    {.name = "install",
     .about = "Preview or install an L2 project-local lifecycle adapter. Currently Codex only; other hosts "
              "stay on the "
              "L0 generic receiver",
     .options = kInstallOptions},
};

}  // namespace client_grammar

inline constexpr core::args::Command kClientCommand{
    .name = "client",
    .about = "Bind client conversations and persist lifecycle checkpoints",
    .subcommands = client_grammar::kClientSubcommands,
    .subcommand_required = true,
};

}  // namespace kiv::cli::client
