// The store's reviewed-content check over a serialized context output: flagged
// content in it must come verbatim from reviewed persisted entities. The
// compilation runs it over its output without the rendered text, which the
// rendering verification checks chunk by chunk.
#pragma once

#include "context/reads/context_reads.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget {

// The store's result, unchanged.
core::Status verify_reviewed_value(reads::ContextReads& store, const core::Json& value);

}  // namespace kiv::context::budget
