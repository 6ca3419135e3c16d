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

}  // namespace kiv::cli
