// `kiv client` (bind a host conversation to its work session, persist what it
// intends next, receive lifecycle events, install hooks) and `kiv doctor`
// (diagnose the project and its store; apply one explicitly named runtime repair).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record.hpp"
#include "kiv/record_fields.hpp"

namespace kiv::cli {

namespace client_args {
// The model a bind records when the host names none.
inline constexpr std::string_view kUnreportedModel = "not-reported";
// The conversation is named by client and external_session together. The grammar declares both
// session options as ULIDs, but here they are plain strings, so a record filled in another way
// does not carry that check with it.
struct Bind {
  std::string client;
  std::string external_session;
  std::string work;
  std::optional<std::string> session;       // ULID
  std::optional<std::string> from_session;  // ULID
  std::string model{kUnreportedModel};
};
// An empty open_loop cannot say whether loops were merely left out or are to be cleared; the
// separate flag tells the two apart.
struct Progress {
  std::string client;
  std::string external_session;
  std::string next_action;
  std::optional<std::string> digest;
  std::vector<std::string> open_loop;
  bool clear_open_loops = false;
};
// The identity pair alone. The reader also uses this type to carry the pair into Bind and
// Progress.
struct Show {
  std::string client;
  std::string external_session;
};
// Has no external session, since the lifecycle event itself arrives as JSON on stdin.
struct Hook {
  std::string client;
  std::string work;
};
// The default for accept asks for a preview, so installing has to be requested explicitly.
struct Install {
  std::string client;
  std::string work;
  bool accept = false;
};
}  // namespace client_args
using ClientCommand = std::variant<client_args::Bind, client_args::Progress, client_args::Show,
                                   client_args::Hook, client_args::Install>;

}  // namespace kiv::cli

namespace kiv::core::codec {
// These lines belong to the codec's namespace, which is why kiv::cli is closed above and reopened
// below. Each alternative of ClientCommand has its line here.
KIV_RECORD(cli::client_args::Bind);
KIV_RECORD(cli::client_args::Progress);
KIV_RECORD(cli::client_args::Show);
KIV_RECORD(cli::client_args::Hook);
KIV_RECORD(cli::client_args::Install);
}  // namespace kiv::core::codec

namespace kiv::cli {

namespace operator_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

// Serves bind, progress and show through kClient; hook and install carry their own wording for the
// same option.
inline constexpr std::string_view kClientHelp =
    "Host dialect. Required everywhere: `generic` for any host without a documented dialect; prefix its "
    "conversation "
    "ID, e.g. `--client generic --external-session cursor:<native-id>`. `codex` and `kimi` are documented "
    "native "
    "dialects. No default, so no dialect is implied as the product centre";
// The reader looks options up by these names, so renaming one here means changing
// read_client_command as well.
inline constexpr Option kClient{
    .name = "client", .value_name = "CLIENT", .help = kClientHelp, .required = true};
// Under the generic dialect the ID carries a host prefix, such as cursor: before the native ID,
// which keeps conversations of different hosts apart.
inline constexpr Option kExternalSession{
    .name = "external-session", .value_name = "EXTERNAL_SESSION", .required = true};
// Taken by bind, hook and install; progress and show name only the conversation.
inline constexpr Option kRequiredWork{.name = "work", .value_name = "WORK", .required = true};

// The default for model is the same constant that initialises Bind::model, so a record built
// directly and one read from a command line agree when no model is given.
inline constexpr Option kBindOptions[] = {
    kClient,
    kExternalSession,
    kRequiredWork,
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "from-session", .kind = ValueKind::Ulid, .value_name = "FROM_SESSION"},
    {.name = "model", .value_name = "MODEL", .default_value = client_args::kUnreportedModel},
};
// Writing --open-loop a --open-loop b gives the record two entries, while digest is read as a
// single optional text.
inline constexpr Option kProgressOptions[] = {
    kClient,
    kExternalSession,
    {.name = "next-action", .value_name = "NEXT_ACTION", .required = true},
    {.name = "digest", .value_name = "DIGEST"},
    {.name = "open-loop", .value_name = "OPEN_LOOP", .repeatable = true},
    {.name = "clear-open-loops", .kind = ValueKind::Flag},
};
inline constexpr Option kShowOptions[] = {kClient, kExternalSession};
// Declares client afresh because the help differs. Its name and required setting must stay in step
// with the one in kInstallOptions, since one branch of the reader serves both commands.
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
// Each name needs its branch in read_client_command, which answers a name it does not know with an
// error.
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

// Shared by the four repairs. All three options are required, so no repair can be requested
// without a target, an expected revision and a reason.
inline constexpr Option kRepairOptions[] = {
    {.name = "id", .kind = ValueKind::Ulid, .value_name = "ID", .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
};
// In `store::runtime_state::RepairKind` order.
inline constexpr Command kRepairs[] = {
    {.name = "expire-claim",
     .about = "Mark a still-active claim expired only if its lease has actually elapsed",
     .options = kRepairOptions},
    {.name = "interrupt-session",
     .about = "Explicitly close a selected active session and release its claims",
     .options = kRepairOptions},
    {.name = "abandon-checkpoint",
     .about = "Close an unfinished save attempt; retain its draft and the previous checkpoint",
     .options = kRepairOptions},
    {.name = "clear-invalid-branch",
     .about = "Clear a current branch pointer only when the selected branch is invalid",
     .options = kRepairOptions},
};
// Repair is not complete by itself: a further word such as expire-claim must pick one entry of
// kRepairs, so one command line asks for one repair.
inline constexpr Command kDoctorSubcommands[] = {
    {.name = "repair",
     .about = "Apply exactly one named runtime repair, preserving sources and artifact files",
     .subcommands = kRepairs,
     .subcommand_required = true},
};
// The default for max-bytes is written as text, as a user would type it, although its kind is
// Unsigned: 16777216 is 16 * 1024 * 1024, or 16 MiB for each artifact.
inline constexpr Option kDoctorOptions[] = {
    {.name = "database", .kind = ValueKind::Path, .value_name = "DATABASE"},
    {.name = "database-only",
     .kind = ValueKind::Flag,
     .help = "Only inspect SQLite/schema; skip project sources and runtime/file diagnostics"},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .help = "Maximum bytes to hash per registered artifact (sources have a separate 16 MiB cap)",
     .default_value = "16777216"},
};
}  // namespace operator_grammar

// A subcommand is required here, unlike for doctor, because client has no action of its own.
inline constexpr core::args::Command kClientCommand{
    .name = "client",
    .about = "Bind client conversations and persist lifecycle checkpoints",
    .subcommands = operator_grammar::kClientSubcommands,
    .subcommand_required = true,
};
// Runs without a subcommand; `repair` is the one optional subcommand.
inline constexpr core::args::Command kDoctorCommand{
    .name = "doctor",
    .about = "Diagnose project/database state; apply only explicitly selected runtime repairs",
    .options = operator_grammar::kDoctorOptions,
    .subcommands = operator_grammar::kDoctorSubcommands,
};

// Pass the matches of client itself; the function steps down to the chosen subcommand. The
// alternative held in the result tells which one it was, so a caller need not compare names again.
ReadResult<ClientCommand> read_client_command(const core::args::Matches& client);

}  // namespace kiv::cli
