// `kiv search` and `kiv object list`: ranked full-text hits and pages of the
// object catalog, both read from a coherent snapshot of the project (after
// a source refresh, or with --cached the last recorded state).
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/catalog/object_args.hpp"
#include "kiv/catalog/search_command.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/object_handlers.hpp"
#include "runtime/operations/search_handlers.hpp"
#include "store/catalog/object_catalog.hpp"

namespace kiv::cli::inline catalog {

// One catalog item: its identity, its kind's own members and its free texts
// screened for display.
core::Json catalog_item_json(store::catalog::CatalogKind kind, const store::catalog::CatalogItem& item);

core::Status run_search(Frame& frame, const SearchArgs& args,
                        runtime::operations::HandlerOf<runtime::operations::Operation::Search> handler);
core::Status run_object_list(
    Frame& frame, const ListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectList> handler);
core::Status run_object_show(
    Frame& frame, const ObjectShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectShow> handler);

// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on
