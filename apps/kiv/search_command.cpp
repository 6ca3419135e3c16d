/*
 * Describes the fields of SearchArgs to the record codec and reads the parsed matches of a search
 * line into that record.
 */
#include "kiv/search_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::core::codec {

// Only `cached` is marked defaulted; `limit` has its default of 10 in the option table.
KIV_RECORD_LAYOUT(cli::SearchArgs, .fields = {field<&R::text>(), field<&R::kind>(), field<&R::status>(),
                                              field<&R::work_item_key>(), field<&R::limit>(),
                                              field<&R::cached>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli {

ReadResult<SearchArgs> read_search_args(const core::args::Matches& search) {
  return read_args<SearchArgs>(search);
}

}  // namespace kiv::cli
