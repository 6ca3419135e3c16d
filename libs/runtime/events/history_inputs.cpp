/*
 * Lists, for the record codec, the fields of the event and source history arguments, with the
 * paging window shared by two of them.
 */
#include "runtime/events/history_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::events::EventHistoryArgs;
using runtime::events::EventShowArgs;
using runtime::events::HistoryWindow;
using runtime::events::SourceHistoryArgs;

// The defaulted fields are the plain members that have an initializer in the struct; the other two
// are optionals.
KIV_RECORD_LAYOUT(HistoryWindow,
                  .fields = {field<&R::after_revision>().defaulted(), field<&R::through_revision>(),
                             field<&R::cursor>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(EventShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted(),
                                            field<&R::max_bytes>().defaulted()});

// Flattening puts the window's four fields beside the filters, not in an object of their own.
KIV_RECORD_LAYOUT(EventHistoryArgs,
                  .fields = {field<&R::work>(), field<&R::session>(), field<&R::source>(),
                             field<&R::event_type>(), field<&R::importance>(), field<&R::branch>(),
                             field<&R::main>().defaulted(), flattened<&R::window>()});

KIV_RECORD_LAYOUT(SourceHistoryArgs, .fields = {field<&R::reference>(), flattened<&R::window>()});

}  // namespace kiv::core::codec
