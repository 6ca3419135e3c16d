// `kiv workspace`: share tracked project files between machines through an
// object store. `--config` holds in the whole subtree. No option takes a
// credential: credentials come from a file (--input) or standard input only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "workspace/backend/object_store.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::cli::workspace {

namespace workspace_args {
// The per-machine config `--config` names when it is not written.
inline constexpr std::string_view kDefaultConfig = "remote_workspace.toml";

// Every record carries `config`: the option holds anywhere in the subtree.
struct CredentialSet {
  std::string config{kDefaultConfig};
  // Stays empty when `--input` is not written. The grammar below bars `--input` together with
  // `--stdin`, but neither is required, so a line with neither still yields a record: `input`
  // empty and `read_stdin` false. The handler, not the parser, meets that case.
  std::optional<std::string> input;
  bool read_stdin = false;  // --stdin (`stdin` itself is a C library macro)
};
// A type of its own although it holds nothing but `config`: each runner takes its own record type,
// and that type ties a command's words to its handler.
struct CredentialStatus {
  std::string config{kDefaultConfig};
};
struct CredentialClear {
  std::string config{kDefaultConfig};
};

struct HandoffPush {
  std::string config{kDefaultConfig};
  // Neither `file` nor `name` has a default, because the grammar marks both as required. A
  // relative `file` is joined to the project root, and a file outside that root is refused.
  std::string file;
  std::string name;
};
struct HandoffPull {
  std::string config{kDefaultConfig};
  // A relative folder counts from the project root, not from the process's working folder. Files
  // land in a subfolder per sending host, so `in` receives `in/b/note.md...` from host `b`.
  std::string outdir;
};

struct Status {
  std::string config{kDefaultConfig};
  bool pointers = false;
};
struct Publish {
  std::string config{kDefaultConfig};
  // Filled from `--dry-run`. That option sets no `.member`, so its dash becomes the underscore
  // here; renaming one side means renaming the other or adding a `.member`.
  bool dry_run = false;
};
struct Sync {
  std::string config{kDefaultConfig};
  std::optional<std::string> handoff_outdir;  // absent: the handler's default folder
};
struct Drop {
  std::string config{kDefaultConfig};
  std::vector<std::string> paths;  // in command-line order; a comma is part of a path
};
struct VerifyIndex {
  std::string config{kDefaultConfig};
};
}  // namespace workspace_args

}  // namespace kiv::cli::workspace

namespace kiv::core::codec {
// These stand in `kiv::core::codec`, so the workspace namespace is closed above and reopened
// below. A record added to `workspace_args` needs its line here too.
KIV_RECORD(cli::workspace::workspace_args::CredentialSet);
KIV_RECORD(cli::workspace::workspace_args::CredentialStatus);
KIV_RECORD(cli::workspace::workspace_args::CredentialClear);
KIV_RECORD(cli::workspace::workspace_args::HandoffPush);
KIV_RECORD(cli::workspace::workspace_args::HandoffPull);
KIV_RECORD(cli::workspace::workspace_args::Status);
KIV_RECORD(cli::workspace::workspace_args::Publish);
KIV_RECORD(cli::workspace::workspace_args::Sync);
KIV_RECORD(cli::workspace::workspace_args::Drop);
KIV_RECORD(cli::workspace::workspace_args::VerifyIndex);
}  // namespace kiv::core::codec

namespace kiv::cli::workspace {

namespace workspace_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

// `global` is what lets `workspace --config c.toml sync` and `workspace sync --config c.toml` fill
// the same field. The default is the constant the records start from, so grammar and records
// cannot drift apart.
inline constexpr Option kWorkspaceOptions[] = {
    {.name = "config",
     .kind = ValueKind::Path,
     .value_name = "CONFIG",
     .help = "The per-machine config; a relative path resolves against the project root",
     .default_value = workspace_args::kDefaultConfig,
     .global = true},
};

// Conflicts go by option name, not by record field: "stdin" here, although the field is
// `read_stdin`. Each of the two options lists the other, so the pair is declared in both
// directions.
inline constexpr std::string_view kConflictsStdin[] = {"stdin"};
inline constexpr std::string_view kConflictsInput[] = {"input"};
inline constexpr Option kCredentialSetOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "A JSON file holding access_key, secret_key and an optional session_token (examples: "
             "docs/INPUTS.md)",
     .conflicts = kConflictsStdin},
    {.name = "stdin",
     .kind = ValueKind::Flag,
     .help = "Read the same JSON from stdin instead",
     .member = "read_stdin",
     .conflicts = kConflictsInput},
};
// `status` and `clear` declare no options of their own; `--config` reaches them from the root.
inline constexpr Command kCredentialSubcommands[] = {
    {.name = "set",
     .about = "Read credentials from a file or stdin; values are never command arguments",
     .options = kCredentialSetOptions},
    {.name = "status",
     .about = "Report which fields are stored and how the file is protected, never their values"},
    {.name = "clear", .about = "Remove the stored credentials from this machine"},
};

inline constexpr Option kStatusOptions[] = {{.name = "pointers",
                                             .kind = ValueKind::Flag,
                                             .help = "Read the per-file pointers instead of the manifest"}};
inline constexpr Option kPublishOptions[] = {
    {.name = "dry-run", .kind = ValueKind::Flag, .help = "Report what would be sent without sending it"}};
inline constexpr Option kSyncOptions[] = {
    {.name = "handoff-outdir",
     .kind = ValueKind::Path,
     .value_name = "HANDOFF_OUTDIR",
     .help = "Where inbound handoffs are written; defaults to <root>/infra/handoffs"}};
// The option is singular and its field plural, hence the explicit `.member`. One value is added
// per `--path`, so `--path a,b --path c` gives two entries, "a,b" and "c". Being required, it
// keeps an empty list from reaching the handler.
inline constexpr Option kDropOptions[] = {{.name = "path",
                                           .value_name = "PATHS",
                                           .help = "A project-relative path to stop sharing. Repeatable",
                                           .required = true,
                                           .repeatable = true,
                                           .member = "paths"}};

// `file` is a local path; `name` is what the handoff is called in the store, such as `note.md`,
// and so is not declared as a path.
inline constexpr Option kPushOptions[] = {
    {.name = "file", .kind = ValueKind::Path, .value_name = "FILE", .required = true},
    {.name = "name", .value_name = "NAME", .required = true},
};
// Required here, while the matching option of `sync` may be left out and then has a default
// folder.
inline constexpr Option kPullOptions[] = {
    {.name = "outdir", .kind = ValueKind::Path, .value_name = "OUTDIR", .required = true}};
inline constexpr Command kHandoffSubcommands[] = {
    {.name = "push",
     .about = "Publish a handoff under this host's name; handoffs are write-once",
     .options = kPushOptions},
    {.name = "pull",
     .about = "Collect handoffs written by other hosts, skipping ones already read",
     .options = kPullOptions},
};

// The tables are built from the leaves up, since a constexpr table can refer only to arrays
// declared before it. `credential` and `handoff` are mere groups: they demand a subcommand and
// have no runner of their own below.
inline constexpr Command kSubcommands[] = {
    {.name = "credential",
     .about = "Store and inspect the object-store credentials this machine uses",
     .subcommands = kCredentialSubcommands,
     .subcommand_required = true},
    {.name = "status",
     .about = "Per-file state: what this host has, what the workspace has, what differs",
     .options = kStatusOptions},
    {.name = "publish",
     .about = "Send this host's tracked files to the workspace",
     .options = kPublishOptions},
    {.name = "sync", .about = "Take the peer's tracked files and inbound handoffs", .options = kSyncOptions},
    {.name = "drop",
     .about = "Remove paths from the workspace index. Local files stay; remove them from project.track first",
     .options = kDropOptions},
    {.name = "verify-index", .about = "Compare the manifest with the per-file pointer mirror"},
    {.name = "handoff",
     .about = "Publish or collect a handoff between agents",
     .subcommands = kHandoffSubcommands,
     .subcommand_required = true},
};
}  // namespace workspace_grammar

// Root of the tree. Any option added below it that takes a value must not have a name containing
// key, secret, token, password or credential; a test walks the whole tree from here to hold that
// rule.
inline constexpr core::args::Command kWorkspaceCommand{
    .name = "workspace",
    .about = "Share tracked project files between machines through an object store",
    .options = workspace_grammar::kWorkspaceOptions,
    .subcommands = workspace_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> workspace_runners();

// The `--project` text with its links resolved; the text unchanged when that fails.
std::filesystem::path project_directory(std::string_view project);
// An absolute path unchanged, a relative one joined to `base`.
std::filesystem::path resolve_against(const std::filesystem::path& base, const std::filesystem::path& path);

// The credential commands work on one file of the project and never open the store.
core::Status run_credential_set(Frame& frame, const workspace_args::CredentialSet& args);
core::Status run_credential_status(Frame& frame, const workspace_args::CredentialStatus& args);
core::Status run_credential_clear(Frame& frame, const workspace_args::CredentialClear& args);

// The exchange commands open the store `config` names and print their report
// with its backend line.
core::Status run_status(Frame& frame, const workspace_args::Status& args);
// Conflicts do not stop the other files: those are sent, the report is printed, and then the error
// is returned. A dry run that finds conflicts reports them and succeeds.
core::Status run_publish(Frame& frame, const workspace_args::Publish& args);
// Files that changed here are left as they are and named in the returned error if both sides
// changed. A handoff that no machine can take is named in the report without failing the command.
core::Status run_sync(Frame& frame, const workspace_args::Sync& args);
// A path that is not in the index is no error; it is reported as skipped.
core::Status run_drop(Frame& frame, const workspace_args::Drop& args);
core::Status run_verify_index(Frame& frame, const workspace_args::VerifyIndex& args);
// Pushing the same file again under the same name reports that nothing changed.
core::Status run_handoff_push(Frame& frame, const workspace_args::HandoffPush& args);
// Shares its memory of what was read with `run_sync`, so a handoff taken by one is not new to the
// other.
core::Status run_handoff_pull(Frame& frame, const workspace_args::HandoffPull& args);

}  // namespace kiv::cli::workspace
