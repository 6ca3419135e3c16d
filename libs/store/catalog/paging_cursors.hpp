// The record forms of the store's paging positions, shared by every program
// that hands them out and reads them back: the catalog's kind and scope
// names, the catalog cursor (six members, nothing else) and the event cursor
// (an object or a four-element array; other keys are passed over).
#pragma once

#include "core/codec/record_declaration.hpp"
#include "store/catalog/event_page.hpp"
#include "store/catalog/object_catalog.hpp"

namespace kiv::core::codec {
KIV_ENUM(store::catalog::CatalogKind, "goal", "plan", "rule", "work", "decision", "source", "relation",
         "artifact", "evidence");
KIV_ENUM(store::catalog::CatalogScope, "active", "retired", "all");
KIV_RECORD(store::catalog::EventCursor);
KIV_RECORD(store::catalog::CatalogCursor);
}  // namespace kiv::core::codec
