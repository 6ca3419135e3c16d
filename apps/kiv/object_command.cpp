#include "kiv/object_command.hpp"

namespace kiv::cli {

ReadResult<ListArgs> read_list_args(const core::args::Matches& m) {
  ListArgs args;
  KIV_TRY_ASSIGN(args.kind, required_text(m, "kind", "kind"));
  KIV_TRY_ASSIGN(args.scope, required_text(m, "scope", "scope"));
  args.cursor = optional_text(m, "cursor");
  KIV_TRY_ASSIGN(args.limit, required_number(m, "limit", "limit"));
  args.cached = m.flag("cached");
  return args;
}

ReadResult<ObjectCommand> read_object_command(const core::args::Matches& object) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(object));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "list") return read_list_args(m);
  if (name == "show") {
    ObjectShowArgs args;
    KIV_TRY_ASSIGN(const std::string kind, required_text(m, "kind", "kind"));
    auto parsed = parse_object_kind(kind);
    if (!parsed) return std::unexpected(missing_field("kind"));
    args.kind = *parsed;
    KIV_TRY_ASSIGN(args.reference, required_text(m, "reference", "reference"));
    args.full = m.flag("full");
    args.cached = m.flag("cached");
    args.entity_revision = optional_number(m, "entity-revision");
    KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
    return args;
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
