// The ordinary work chunk of a work context: when the source that projects the
// selected work item carries an ordinary work policy naming the item, the
// context shows the policy, its fingerprint and the completion already
// recorded, as one required metadata chunk.
#pragma once

#include <optional>
#include <string>

#include "context/budget/context_chunks.hpp"
#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ordinary_records.hpp"
#include "core/time.hpp"

namespace kiv::context::compile {

inline constexpr std::string_view kOrdinaryWorkChunkKey = "ordinary-work-policy";

// Compact JSON text of the completion, or "null" when there is none.
core::Result<std::string> ordinary_completion_json(
    const core::BoxedOptional<core::OrdinaryCompletion>& completion);

// The chunk for `item`, projected by a source whose stored configuration is
// `source_config`. None when the source has no policy or the policy does not
// list the item's key (byte-wise). A malformed policy is a Json error and an
// invalid one the policy check's InvalidInput, whether or not the item is listed.
core::Result<std::optional<budget::ContextChunk>> ordinary_work_chunk(
    const core::Json& source_config, const core::WorkItem& item,
    const core::Clock& clock = core::system_clock());

}  // namespace kiv::context::compile
