#include "kiv/operator_commands.hpp"

#include <iterator>

namespace kiv::cli {
namespace {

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
  if (name == "hook" || name == "install") {
    KIV_TRY_ASSIGN(std::string client_name, required_text(m, "client", "client"));
    KIV_TRY_ASSIGN(std::string work, required_text(m, "work", "work"));
    if (name == "hook") return client_args::Hook{std::move(client_name), std::move(work)};
    return client_args::Install{std::move(client_name), std::move(work), m.flag("accept")};
  }
  return std::unexpected(unknown_subcommand(name));
}

ReadResult<DoctorArgs> read_doctor_args(const core::args::Matches& m) {
  DoctorArgs args;
  args.database = optional_text(m, "database");
  args.database_only = m.flag("database-only");
  KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
  const core::args::Matches* repair = m.subcommand();
  if (repair == nullptr) return args;
  if (repair->command().name != "repair") return std::unexpected(unknown_subcommand(repair->command().name));
  KIV_TRY_ASSIGN(const core::args::Matches* chosen, chosen_subcommand(*repair));
  const std::string_view name = chosen->command().name;
  const auto& repairs = operator_grammar::kRepairs;
  for (size_t i = 0; i < std::size(repairs); ++i) {
    if (repairs[i].name == name) args.repair = static_cast<Repair>(i);
  }
  if (!args.repair) return std::unexpected(unknown_subcommand(name));
  KIV_TRY_ASSIGN(args.target.id, required_text(*chosen, "id", "id"));
  KIV_TRY_ASSIGN(args.target.expected_revision,
                 required_number(*chosen, "expected-revision", "expected_revision"));
  KIV_TRY_ASSIGN(args.target.reason, required_text(*chosen, "reason", "reason"));
  return args;
}

}  // namespace kiv::cli
