/*
 * Lays out the argument records of list and show for the codec, and reads parsed command-line
 * matches into them through the shared field readers.
 */
#include "kiv/object_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

using cli::ListArgs;
using cli::ObjectShowArgs;

KIV_RECORD_LAYOUT(ListArgs, .fields = {field<&R::kind>(), field<&R::scope>().defaulted(), field<&R::cursor>(),
                                       field<&R::limit>().defaulted(), field<&R::cached>().defaulted()});

KIV_RECORD_LAYOUT(ObjectShowArgs,
                  .fields = {field<&R::kind>(), field<&R::reference>(), field<&R::full>().defaulted(),
                             field<&R::cached>().defaulted(), field<&R::entity_revision>(),
                             field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli {

ReadResult<ListArgs> read_list_args(const core::args::Matches& m) {
  return read_args<ListArgs>(m);
}

// The subcommand table is a template argument, so the alternatives of ObjectCommand are tied to
// the grammar at compile time, not looked up from a table passed at run time.
ReadResult<ObjectCommand> read_object_command(const core::args::Matches& object) {
  return read_alternative<ObjectCommand, object_grammar::kSubcommands>(object);
}

}  // namespace kiv::cli
