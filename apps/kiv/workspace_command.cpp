/*
 * Turns parsed `kiv workspace` arguments into a typed command and carries it out.
 * read_workspace_args does the first half without touching the store, choosing one alternative of
 * args.command by subcommand name. run then loads the configuration, opens the store with its
 * state and visits the command with an Engine, whose overloads each call one exchange operation
 * and print its report. Operations that can leave files behind print first and fail afterwards, so
 * the user sees the full report as well as the error.
 */
#include "kiv/workspace_command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/codec/record.hpp"
#include "kiv/workspace_reports.hpp"
#include "platform/system_error.hpp"
#include "workspace/backend/local_store.hpp"
#include "workspace/exchange/drop.hpp"
#include "workspace/exchange/handoffs.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/exchange/sync.hpp"

namespace kiv::cli {
namespace {

using namespace workspace_args;

ReadResult<CredentialCommand> read_credential(const core::args::Matches& credential) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(credential));
  const std::string_view name = sub->command().name;
  if (name == "set") return CredentialSet{optional_text(*sub, "input"), sub->flag("stdin")};
  if (name == "status") return CredentialStatus{};
  if (name == "clear") return CredentialClear{};
  return std::unexpected(unknown_subcommand(name));
}

// Both operands of push and the outdir of pull are read as required, so a failed read returns its
// error here and no half-filled command gets out.
ReadResult<HandoffCommand> read_handoff(const core::args::Matches& handoff) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(handoff));
  const std::string_view name = sub->command().name;
  if (name == "push") {
    HandoffPush push;
    KIV_TRY_ASSIGN(push.file, required_text(*sub, "file", "file"));
    KIV_TRY_ASSIGN(push.name, required_text(*sub, "name", "name"));
    return push;
  }
  if (name == "pull") {
    HandoffPull pull;
    KIV_TRY_ASSIGN(pull.outdir, required_text(*sub, "outdir", "outdir"));
    return pull;
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace

// The names compared here must match the declared subcommands. A new one needs a branch here and,
// if it adds an alternative to the command, an Engine overload too, because std::visit does not
// compile without one.
ReadResult<WorkspaceArgs> read_workspace_args(const core::args::Matches& workspace) {
  WorkspaceArgs args;
  // Global in the subtree: wherever it was written, the value lands on `workspace`.
  KIV_TRY_ASSIGN(args.config, required_text(workspace, "config", "config"));
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(workspace));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "credential") {
    KIV_TRY_ASSIGN(args.command, read_credential(m));
  } else if (name == "status") {
    args.command = Status{m.flag("pointers")};
  } else if (name == "publish") {
    args.command = Publish{m.flag("dry-run")};
  } else if (name == "sync") {
    // The directory stays optional here; its default depends on the workspace root, which is known
    // only once the exchange is open.
    args.command = Sync{optional_text(m, "handoff-outdir")};
  } else if (name == "drop") {
    args.command = Drop{m.texts("path")};
  } else if (name == "verify-index") {
    args.command = VerifyIndex{};
  } else if (name == "handoff") {
    KIV_TRY_ASSIGN(args.command, read_handoff(m));
  } else {
    return std::unexpected(unknown_subcommand(name));
  }
  return args;
}

namespace workspace {
namespace {

namespace ws = ::kiv::workspace;
using ws::state::ExchangeContext;
using Clock = std::chrono::steady_clock;

// The words of a subcommand whose engine is not in this program yet.
core::Status credential_not_built(const workspace_args::CredentialCommand& command) {
  const char* name = std::holds_alternative<workspace_args::CredentialSet>(command)      ? "set"
                     : std::holds_alternative<workspace_args::CredentialStatus>(command) ? "status"
                                                                                         : "clear";
  return core::fail(core::Error::unsupported_op(fmt::format("workspace credential {}", name)));
}

// Holds references to the frame and the context, so it must not outlive the call to run that owns
// the context. The overloads are chosen by std::visit from the type of the command.
struct Engine {
  Frame& frame;
  ExchangeContext& context;
  Clock::time_point started;

  // Serves any report the codec can turn into JSON; the caller supplies the text because each
  // report has its own text function.
  template <class Report>
  core::Status print(const Report& report, const std::string& text) {
    return print_backend_line(frame.out, core::codec::to_json(report), context, started, frame.globals.json,
                              text);
  }

  // run answers credential commands before an Engine exists. This overload is here because
  // std::visit needs one for every alternative.
  core::Status operator()(const workspace_args::CredentialCommand& credential) {
    return credential_not_built(credential);
  }

  core::Status operator()(const workspace_args::Status& status) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::status(context, status.pointers));
    return print(report, status_text(report));
  }

  core::Status operator()(const workspace_args::Publish& publish) {
    // A dry run ends with its printed report: conflicts show up in the count but do not turn into
    // an error.
    if (publish.dry_run) {
      KIV_TRY_ASSIGN(auto report, ws::exchange::publish_dry_run(context));
      return print(report, publish_text(report));
    }
    KIV_TRY_ASSIGN(auto report, ws::exchange::publish(context));
    // Printing comes before the checks below so the files that did go out are still reported. If
    // the output itself cannot be written, that error is returned instead.
    KIV_TRY(print(report, publish_text(report)));
    // A command returns a single error, so conflicts take precedence over contended files when a
    // publish has both.
    if (!report.conflicts.empty()) return core::fail(conflict_message(report.conflicts));
    if (!report.contended.empty()) return core::fail(contended_message(report.contended));
    return {};
  }

  core::Status operator()(const workspace_args::Sync& sync) {
    // The default is the same directory the session-start exchange uses, so handoffs arrive in one
    // place whichever way they are pulled. With root /p, an outdir of "in" becomes /p/in, while an
    // absolute one is kept.
    const std::filesystem::path directory = sync.handoff_outdir
                                                ? resolve_against(context.root, *sync.handoff_outdir)
                                                : context.root / "infra" / "handoffs";
    KIV_TRY_ASSIGN(auto report, ws::exchange::sync(context, directory));
    KIV_TRY(print(report, sync_text(report)));
    if (!report.conflicts.empty()) return core::fail(conflict_message(report.conflicts));
    return {};
  }

  core::Status operator()(const workspace_args::Drop& drop) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::drop_paths(context, drop.paths));
    KIV_TRY(print(report, drop_text(report)));
    // Paths that were not in the index do not fail the command; only those lost to another host's
    // commit do.
    if (!report.contended.empty()) return core::fail(contended_message(report.contended));
    return {};
  }

  core::Status operator()(const workspace_args::VerifyIndex&) {
    KIV_TRY_ASSIGN(auto report, ws::exchange::verify_index(context));
    return print(report, index_text(report));
  }

  core::Status operator()(const workspace_args::HandoffCommand& handoff) {
    if (const auto* push = std::get_if<workspace_args::HandoffPush>(&handoff)) {
      // A relative file is looked up from the workspace root, not from the directory the command
      // was started in.
      KIV_TRY_ASSIGN(auto report, ws::exchange::push_handoff(
                                      context, resolve_against(context.root, push->file), push->name));
      return print(report, handoff_push_text(report));
    }
    const auto& pull = std::get<workspace_args::HandoffPull>(handoff);
    KIV_TRY_ASSIGN(auto handoffs,
                   ws::exchange::pull_handoffs(context, resolve_against(context.root, pull.outdir)));
    core::Json report = core::Json::object();
    report["handoffs"] = core::codec::to_json(handoffs);
    report["inbound_count"] = static_cast<uint64_t>(handoffs.size());
    return print_backend_line(frame.out, std::move(report), context, started, frame.globals.json,
                              handoff_pull_text(handoffs));
  }
};

}  // namespace

// Resolves symbolic links and relative parts, which works only for a path that exists. On failure
// the path is returned as it was written, so this function itself never fails.
std::filesystem::path project_directory(std::string_view project) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(project), ec);
  if (ec) return std::filesystem::path(project);
  return canonical;
}

std::filesystem::path resolve_against(const std::filesystem::path& base, const std::filesystem::path& path) {
  return path.is_absolute() ? path : base / path;
}

core::Result<std::unique_ptr<ws::backend::WorkspaceStore>> open_workspace_store(
    const ws::config::WorkspaceConfig& config) {
  // The backend name is checked before the path, so a misspelt backend is reported as such and not
  // as a missing store.path.
  const std::string& backend = config.store.backend;
  if (backend == "s3")
    return core::fail(core::Error::unsupported_op("the s3 workspace backend is not built into this kiv yet"));
  if (backend != "local")
    return core::fail(core::Error::invalid_input(
        fmt::format("workspace store.backend must be s3 or local, not {}", backend)));
  if (!config.store.path) return core::fail(core::Error::invalid_input("a local workspace needs store.path"));
  std::error_code ec;
  // An existing directory is fine: the call then returns false but leaves ec clear, which is why
  // ec is tested and not the return value.
  std::filesystem::create_directories(*config.store.path, ec);
  if (ec) return core::fail(platform::io_error(config.store.path->native(), ec.value()));
  return std::unique_ptr<ws::backend::WorkspaceStore>(
      std::make_unique<ws::backend::LocalDirectoryStore>(*config.store.path));
}

core::Result<ExchangeContext> open_exchange(const ws::config::WorkspaceConfig& config) {
  KIV_TRY_ASSIGN(auto store, open_workspace_store(config));
  return ws::state::load_state(config, std::move(store));
}

core::Status run(Frame& frame, const WorkspaceArgs& args) {
  // Credentials live in one file of the project and never need the store.
  if (const auto* credential = std::get_if<workspace_args::CredentialCommand>(&args.command))
    return credential_not_built(*credential);
  const std::filesystem::path project = project_directory(frame.globals.project);
  // A relative configuration path is taken from the project directory, so the command finds the
  // same file wherever it is started.
  KIV_TRY_ASSIGN(ws::config::WorkspaceConfig config,
                 ws::config::load(resolve_against(project, args.config), project));
  // The clock starts before the store is opened, so the printed time includes opening it and
  // loading the state, but not reading the configuration.
  const Clock::time_point started = Clock::now();
  KIV_TRY_ASSIGN(ExchangeContext context, open_exchange(config));
  // The engine only borrows the context, which lives until this function returns and so covers the
  // whole visit.
  Engine engine{frame, context, started};
  return std::visit(engine, args.command);
}

}  // namespace workspace

}  // namespace kiv::cli
