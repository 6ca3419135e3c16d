// `kiv source changes`: the window of source transitions recorded since a
// revision a consumer has processed, one change record per event, beside the
// sources whose current state is not yet trustworthy. Strictly read-only: it
// refreshes nothing and acknowledges nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/sources/source_args.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "store/events/events.hpp"
#include "store/records/source_record.hpp"

namespace kiv::cli::inline sources {

inline constexpr uint64_t kPendingSourceRows = 50;

// One change record of a source event; `supported` tells whether its payload
// is a change record this version reads.
struct ChangeDetail {
  core::Json value;
  bool supported = false;
};
ChangeDetail change_detail_json(const store::events::EventRecord& event);

// {domain, freshness, id, locator, revision} of the first `limit` sources.
core::Json pending_source_rows(const std::vector<store::records::Source>& sources, uint64_t limit);

core::Status run_source_changes(
    Frame& frame, const ChangesArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceChanges> handler);

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
