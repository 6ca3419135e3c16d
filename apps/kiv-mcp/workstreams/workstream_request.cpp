/*
 * Says how the request and each action's options are read from JSON, as a map or as an array in
 * the listed field order. `min_elements` is the shortest array that reads.
 */
#include "kiv-mcp/workstreams/workstream_request.hpp"

#include "core/codec/record_layout.hpp"
#include "store/catalog/paging_cursors.hpp"

namespace kiv::core::codec {
using namespace mcp::workstreams;

KIV_RECORD_LAYOUT(Request, .min_elements = 5,
                  .fields = {field<&R::protocol_version>(), field<&R::action>(),
                             field<&R::workstream, AsUlid>(), field<&R::work>(), field<&R::session, AsUlid>(),
                             field<&R::args>().defaulted()});
KIV_RECORD_LAYOUT(ContextOptions, .min_elements = 0,
                  .fields = {field<&R::budget>(), field<&R::intent>(), field<&R::checkpoint, AsUlid>(),
                             field<&R::after_revision>()});
// `["work", "all", null]` reads with the default limit of 10, while `["work", "all"]` is too
// short. A defaulted field may be left out but not given as null.
KIV_RECORD_LAYOUT(CatalogOptions, .min_elements = 3,
                  .fields = {field<&R::kind>(), field<&R::state>().defaulted(), field<&R::cursor>(),
                             field<&R::limit>().defaulted()});
KIV_RECORD_LAYOUT(ObjectOptions, .fields = {field<&R::kind>(), field<&R::reference>()});
KIV_RECORD_LAYOUT(EventOptions, .min_elements = 0,
                  .fields = {field<&R::after_revision>().defaulted(), field<&R::cursor>(),
                             field<&R::limit>()});

}  // namespace kiv::core::codec
