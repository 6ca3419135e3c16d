// `kiv work`: the twenty subcommands through which an agent reads, prepares,
// claims, changes, completes, creates and edits work items. Their grammar and
// the runners of its operations; the records the handlers take stand in
// work_args.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/common/selection_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/work/work_args.hpp"
#include "kiv/work/work_reads.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/session/session_args.hpp"

namespace kiv::cli::inline work {

namespace work_grammar {
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;
using core::args::Word;

// Condition list for required_when: an option that names it becomes mandatory once --accept is
// written. The entry must equal the `name` of the flag, without dashes.
inline constexpr std::string_view kAccept[] = {"accept"};
// Used by required_unless, so --title and --request-key are mandatory only while --input is
// absent.
inline constexpr std::string_view kInput[] = {"input"};
// Prerequisite list for `needs`: a lifetime makes sense in a handoff only when there is a session
// to receive the claim.
inline constexpr std::string_view kToSession[] = {"to-session"};
// The values that --input replaces. The list hangs on --input alone, yet the order on the line
// does not matter: `create --request-key k --input f` is refused as a conflict too. An option
// added here can no longer be combined with a file.
inline constexpr std::string_view kCreateInputConflicts[] = {"title", "request-key", "source"};
// Views for the state changes and complete. `action` is left out, so those commands refuse it as
// an invalid value.
inline constexpr Word kActionViews[] = {{"full"}, {"summary"}};
// Only prepare takes the third view, `action`. Matching is case-sensitive: `Summary` is refused.
inline constexpr Word kPrepareViews[] = {{"full"}, {"summary"}, {"action"}};

// One command serves preview and apply. Without --accept the line needs just the request key,
// actor and reason; with it, source fingerprint, expected preview and expected revision become
// mandatory together, and giving two of the three is still an error. The revision may also be
// written for a preview, but its Unsigned kind refuses -1 and 1.5 in both modes.
inline constexpr Option kEditOptions[] = {
    {.name = "request-key", .value_name = "REQUEST_KEY", .required = true},
    {.name = "actor",
     .value_name = "ACTOR",
     .help = "Agent identity for the retained edit receipt; does not grant permissions",
     .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
    {.name = "title", .value_name = "TITLE"},
    {.name = "summary", .value_name = "SUMMARY"},
    {.name = "priority", .value_name = "PRIORITY"},
    {.name = "next-action", .value_name = "NEXT_ACTION"},
    {.name = "source-fingerprint",
     .value_name = "SOURCE_FINGERPRINT",
     .help = "Omit for preview; use exactly the returned source fingerprint when applying",
     .required_when = kAccept},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW", .required_when = kAccept},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required_when = kAccept},
};

// Each --root adds one entry, so `--root A --root B` yields two roots and no --root yields an
// empty list. Defaults are given as text, which is why the numeric limit constant goes through
// decimal<>.
inline constexpr Option kGraphOptions[] = {
    {.name = "root", .value_name = "ROOT", .repeatable = true, .member = "roots"},
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<kDefaultGraphLimit>},
};

// The work item is a named option here, whereas edit, prepare and the claim commands take it as a
// positional.
inline constexpr Option kAssessOptions[] = {
    {.name = "work", .value_name = "WORK", .required = true},
    {.name = "branch", .value_name = "BRANCH"},
};

// The grammar takes only the path; the record carries that path and not the file's content. An
// empty path is refused as a missing value.
inline constexpr Option kManageOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
};

// Session, branch, source SHA and budget have no default, so the record can tell an omitted value
// from a given one: `--budget 0` is a present zero. --goal repeats, and its text is not split, so
// `a,b` stays one goal. The view alone falls back to a default, which must be one of
// kPrepareViews.
inline constexpr Option kPrepareOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "goal", .value_name = "GOAL", .repeatable = true, .member = "goals"},
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
    {.name = "budget", .kind = ValueKind::Unsigned, .value_name = "BUDGET"},
    {.name = "response-view",
     .kind = ValueKind::Word,
     .value_name = "RESPONSE_VIEW",
     .help = "Summary omits duplicate indexes; action adds one bounded conditional instruction",
     .default_value = runtime::workflow::kDefaultPrepareView,
     .words = kPrepareViews},
};

// Report, evidence key and source SHA are needed on each line; only level and branch may be left
// out. `member` stores the level as level_name, since the option's value is still the text of a
// level at this stage.
inline constexpr Option kCompletionOptions[] = {
    {.name = "report",
     .value_name = "REPORT",
     .help = "The completion report file (JSON); docs/INPUTS.md shows a minimal one",
     .required = true},
    {.name = "evidence-key", .value_name = "EVIDENCE_KEY", .required = true},
    {.name = "source-sha", .value_name = "SOURCE_SHA", .required = true},
    {.name = "level",
     .value_name = "LEVEL",
     .default_value = runtime::workflow::kDefaultCompletionLevel,
     .member = "level_name"},
    {.name = "branch", .value_name = "BRANCH"},
};

// Two ways to describe the draft: a file, or a title with a request key and an optional source.
// `create` alone and `create --title t` both fail as incomplete, while `--input f --title t` fails
// as a conflict. Unlike edit, --accept makes no other option mandatory in the grammar, and the
// expected revision is Signed, so -2 parses.
inline constexpr Option kCreateOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help =
         "Protected JSON with version, request_key, title and optional source_id (examples: docs/INPUTS.md)",
     .conflicts = kCreateInputConflicts},
    {.name = "title", .value_name = "TITLE", .required_unless = kInput},
    {.name = "request-key",
     .value_name = "REQUEST_KEY",
     .help = "Stable host request ID, reused only with identical creation content",
     .required_unless = kInput},
    {.name = "source", .kind = ValueKind::Ulid, .value_name = "SOURCE"},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW"},
    {.name = "expected-revision", .kind = ValueKind::Signed, .value_name = "EXPECTED_REVISION"},
};

// The key is the sole input, because a status lookup concerns a request that was already made.
inline constexpr Option kCreateStatusOptions[] = {
    {.name = "key", .value_name = "KEY", .required = true},
};

// The revision is mandatory here, although create leaves it optional, and it stays Signed so that
// both commands accept the same range of values.
inline constexpr Option kCreateRecoverOptions[] = {
    {.name = "key", .value_name = "KEY", .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Signed,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// The one fragment of the five state changes.
inline constexpr Option kActionOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
    {.name = "next-action",
     .value_name = "NEXT_ACTION",
     .help = "Required by progress, unblock and reopen: the next step the source records"},
    {.name = "summary", .value_name = "SUMMARY"},
    {.name = "blocker", .value_name = "BLOCKER", .help = "Required by block: what the work waits for"},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
    {.name = "response-view",
     .kind = ValueKind::Word,
     .value_name = "RESPONSE_VIEW",
     .default_value = runtime::work_action::kDefaultResponseView,
     .words = kActionViews},
};

// Takes a mapping file where the state changes take next action, summary and blocker. The view
// options must stay in step with kActionOptions, as both use the same default and the same word
// list.
inline constexpr Option kCompleteOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "JSON acceptance-to-evidence mapping (version 1, at most 64 KiB); examples: docs/INPUTS.md",
     .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
    {.name = "response-view",
     .kind = ValueKind::Word,
     .value_name = "RESPONSE_VIEW",
     .default_value = runtime::work_action::kDefaultResponseView,
     .words = kActionViews},
};

// The lifetime for claim, free of any condition. Handoff declares its own --ttl-ms because there
// the option depends on --to-session.
inline constexpr Option kTtlMs[] = {{.name = "ttl-ms", .kind = ValueKind::Unsigned, .value_name = "TTL_MS"}};
// Release must name the claim itself; selecting a session or agent does not replace it.
inline constexpr Option kReleaseClaim[] = {
    {.name = "claim", .kind = ValueKind::Ulid, .value_name = "CLAIM", .required = true}};
// Both may be absent, which hands off without naming a receiving session. `--ttl-ms 5` without
// --to-session is refused as a missing required argument.
inline constexpr Option kHandoffTarget[] = {
    {.name = "to-session", .kind = ValueKind::Ulid, .value_name = "TO_SESSION"},
    {.name = "ttl-ms", .kind = ValueKind::Unsigned, .value_name = "TTL_MS", .needs = kToSession},
};

// Joined at compile time from shared fragments, so a change to the selection or expected-revision
// fragment reaches claim, release and handoff alike. The session may be omitted, but `claim W`
// still fails because the expected revision is required.
inline constexpr auto kClaimOptions =
    core::args::join_options(kSelectionOptions, kTtlMs, common_options::kExpectedRevision);
// The selection says who releases, by session or by agent, and kReleaseClaim says which claim.
inline constexpr auto kReleaseOptions =
    core::args::join_options(kSelectionOptions, kReleaseClaim, common_options::kExpectedRevision);
// The selection names the session that hands off; --to-session names the one that receives.
inline constexpr auto kHandoffOptions =
    core::args::join_options(kSelectionOptions, kHandoffTarget, common_options::kExpectedRevision);

// Takes a session filter and not the shared selection fragment, so --agent is an unknown argument
// here. The start revision defaults to 0 and the limit to a runtime constant; an explicit `--limit
// 0` passes the grammar. --cursor and --after-revision may stand on the same line, as no conflict
// is declared between them.
inline constexpr Option kHistoryOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "all-branches", .kind = ValueKind::Flag},
    {.name = "event-type", .value_name = "EVENT_TYPE"},
    {.name = "after-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "AFTER_REVISION",
     .default_value = "0"},
    {.name = "cursor", .value_name = "CURSOR", .help = "JSON next_cursor from the previous history response"},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<runtime::session::kDefaultHistoryLimit>},
};

// The record's key is the tool's `work`.
inline constexpr Positional kShowId[] = {{.name = "work", .value_name = "ID", .required = true}};
// --cached does not exclude --source-sha or --branch, so the three can be combined. The flag is
// false in the record when it is not written.
inline constexpr Option kShowOptions[] = {
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "source-sha",
     .value_name = "SOURCE_SHA",
     .help = "Explicit full source SHA for evidence currency (does not assume HEAD is clean)"},
    {.name = "cached",
     .kind = ValueKind::Flag,
     .help = "Read last recorded facts without refreshing files; currentness is not verified"},
};

using common_options::kWork;
using core::args::Command;

// The five state changes carry the one action fragment.
constexpr Command state_change(std::string_view name, std::string_view about) {
  // The options and positionals refer to shared constants with static storage. Adding an option to
  // that fragment therefore changes progress, block, unblock, cancel and reopen at once, and the
  // grammar cannot make an option mandatory for just one of them.
  return Command{.name = name, .about = about, .options = kActionOptions, .positionals = kWork};
}

// In help order.
inline constexpr Command kSubcommands[] = {
    {.name = "edit",
     .about = "Preview a small edit by work ID; apply the reviewed change without editing YAML",
     .options = kEditOptions,
     .positionals = kWork},
    {.name = "graph",
     .about = "Inspect dependencies, impact, readiness and claims without admitting execution",
     .options = kGraphOptions},
    {.name = "assess",
     .about = "Explain management requirements without changing execution or completion policy",
     .options = kAssessOptions},
    {.name = "manage",
     .about = "Record attributed observations and retain continuous management after upgrade",
     .options = kManageOptions},
    {.name = "prepare",
     .about = "Prepare readiness and the required context together; does not acknowledge consumption",
     .options = kPrepareOptions,
     .positionals = kWork},
    {.name = "prepare-completion",
     .about = "Validate a real report and derive evidence metadata without registering or completing",
     .options = kCompletionOptions,
     .positionals = kWork},
    {.name = "create",
     .about = "Preview or accept one new source-backed, non-executable task draft",
     .options = kCreateOptions},
    {.name = "create-status",
     .about = "Read the durable outcome for a stable creation request without applying it",
     .options = kCreateStatusOptions},
    {.name = "create-recover",
     .about = "Explicitly recover a pending creation while retaining externally changed bytes",
     .options = kCreateRecoverOptions},
    state_change("progress", "Record progress in the source ledger; requires an active owned runtime claim"),
    state_change("block", "Mark in-progress source work blocked with a concrete blocker"),
    state_change("unblock", "Clear a blocked source state after rechecking required dependencies"),
    state_change("cancel", "Cancel nonterminal source work and release this session's runtime claims"),
    state_change("reopen", "Reopen completed/cancelled source work to planned with a reason and next action"),
    {.name = "complete",
     .about =
         "Complete source work only after verifying dependencies, acceptance and actual evidence reports",
     .options = kCompleteOptions,
     .positionals = kWork},
    {.name = "claim",
     .about = "Acquire a runtime claim for the selected session; never rewrites source ownership",
     .options = kClaimOptions,
     .positionals = kWork},
    {.name = "release",
     .about = "Release an explicit claim held by the selected session",
     .options = kReleaseOptions,
     .positionals = kWork},
    {.name = "history",
     .about = "Read bounded event summaries for one work item, including retained history",
     .options = kHistoryOptions,
     .positionals = kWork},
    {.name = "handoff",
     .about = "Close a session and hand off its latest checkpoint, optionally transferring its claim",
     .options = kHandoffOptions,
     .positionals = kWork},
    {.name = "show",
     .about = "Show source state, readiness, acceptance and related decision/evidence summaries",
     .options = kShowOptions,
     .positionals = kShowId},
};
}  // namespace work_grammar

// Requires a subcommand, so `kiv work --json` ends in a missing-subcommand error and not in a
// default action. The subcommand array is defined above, and its entries must agree with the
// runner table behind work_runners().
inline constexpr core::args::Command kWorkCommand{
    .name = "work",
    .about = "Read one work item without expanding the full ledger or event history",
    .subcommands = work_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations; the five state changes share one record.
std::span<const OperationRunner> work_runners();

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
