/*
 * Gives the records of `kiv object` their codec layouts, which list the members in order and mark
 * the defaulted ones, and fills the `object list` record from a matched line.
 */
#include "kiv/catalog/object_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using cli::ListArgs;
using cli::ObjectShowArgs;

KIV_RECORD_LAYOUT(ListArgs, .fields = {field<&R::kind>(), field<&R::scope>().defaulted(), field<&R::cursor>(),
                                       field<&R::limit>().defaulted(), field<&R::cached>().defaulted()});

// The kind is not marked defaulted although the struct initialises it to Goal: an initialiser in
// the struct alone does not make a member defaulted here.
KIV_RECORD_LAYOUT(ObjectShowArgs,
                  .fields = {field<&R::kind>(), field<&R::reference>(), field<&R::full>().defaulted(),
                             field<&R::cached>().defaulted(), field<&R::entity_revision>(),
                             field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli::inline catalog {

ReadResult<ListArgs> read_list_args(const core::args::Matches& m) {
  return read_args<ListArgs>(m);
}

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
