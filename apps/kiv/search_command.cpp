#include "kiv/search_command.hpp"

namespace kiv::cli {

ReadResult<SearchArgs> read_search_args(const core::args::Matches& m) {
  SearchArgs args;
  args.text = optional_text(m, "text");
  args.kind = optional_text(m, "type");
  args.status = optional_text(m, "status");
  args.work_item_key = optional_text(m, "work");
  KIV_TRY_ASSIGN(args.limit, required_number(m, "limit", "limit"));
  args.cached = m.flag("cached");
  return args;
}

ReadResult<CapabilitiesArgs> read_capabilities_args(const core::args::Matches& m) {
  CapabilitiesArgs args;
  KIV_TRY_ASSIGN(const uint64_t version, required_number(m, "protocol-version", "protocol_version"));
  args.protocol_version = static_cast<uint32_t>(version);  // the grammar bounds it to 32 bits
  args.required = m.texts("require");
  return args;
}

}  // namespace kiv::cli
