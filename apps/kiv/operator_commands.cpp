/*
 * Turns a parsed client command line into the argument record of its subcommand, returned as one
 * alternative of ClientCommand. Options are looked up by name, and the first required one that
 * cannot be read ends the call with its error, so no half-filled record gets out.
 */
#include "kiv/operator_commands.hpp"

namespace kiv::cli {
namespace {

// Reads the pair that names a conversation, shared by bind, progress and show.
ReadResult<client_args::Show> read_identity(const core::args::Matches& m) {
  client_args::Show identity;
  KIV_TRY_ASSIGN(identity.client, required_text(m, "client", "client"));
  KIV_TRY_ASSIGN(identity.external_session, required_text(m, "external-session", "external_session"));
  return identity;
}

}  // namespace

ReadResult<ClientCommand> read_client_command(const core::args::Matches& client) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(client));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "bind") {
    KIV_TRY_ASSIGN(client_args::Show identity, read_identity(m));
    client_args::Bind args{.client = std::move(identity.client),
                           .external_session = std::move(identity.external_session)};
    KIV_TRY_ASSIGN(args.work, required_text(m, "work", "work"));
    args.session = optional_text(m, "session");
    args.from_session = optional_text(m, "from-session");
    // Read as required although a user may leave it out: the grammar supplies not-reported as its
    // default.
    KIV_TRY_ASSIGN(args.model, required_text(m, "model", "model"));
    return args;
  }
  if (name == "progress") {
    KIV_TRY_ASSIGN(client_args::Show identity, read_identity(m));
    client_args::Progress args{.client = std::move(identity.client),
                               .external_session = std::move(identity.external_session)};
    KIV_TRY_ASSIGN(args.next_action, required_text(m, "next-action", "next_action"));
    args.digest = optional_text(m, "digest");
    args.open_loop = m.texts("open-loop");
    args.clear_open_loops = m.flag("clear-open-loops");
    return args;
  }
  if (name == "show") return read_identity(m);
  // Both read the same pair and name no external session; install alone adds the accept flag.
  if (name == "hook" || name == "install") {
    KIV_TRY_ASSIGN(std::string client_name, required_text(m, "client", "client"));
    KIV_TRY_ASSIGN(std::string work, required_text(m, "work", "work"));
    if (name == "hook") return client_args::Hook{std::move(client_name), std::move(work)};
    return client_args::Install{std::move(client_name), std::move(work), m.flag("accept")};
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
