#include "store/catalog/paging_cursors.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
using store::catalog::CatalogCursor;
using store::catalog::EventCursor;

// A cursor is handed back verbatim from a page, perhaps by a newer host that
// added members of its own: those are passed over.
KIV_RECORD_LAYOUT(EventCursor, .unknown = Unknown::Skip,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::created_at>(), field<&R::event_id, AsUlid>()});

KIV_RECORD_LAYOUT(CatalogCursor, .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(),
                                            field<&R::project_revision>(), field<&R::kind>(),
                                            field<&R::scope>(), field<&R::after_id, AsUlid>()});

}  // namespace kiv::core::codec
