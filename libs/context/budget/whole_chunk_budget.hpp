// Turns the chunks of one work context into the text an agent reads, under a
// hard token budget. Required chunks must all fit; optional chunks are tried
// whole, in a fixed order of preference, and each is kept when the complete
// rendering (header, references, texts and omission footer) still fits. The
// count is the exact o200k_base count of that rendering. The result carries a
// context hash that binds the text to the identity, the request and the budget.
#pragma once

#include <cstdint>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget {

// The chunk with its entities sorted and exact repeats dropped; InvalidInput
// "context chunk and entity kinds must have keys" for a blank key or kind.
core::Result<ContextChunk> chunk_identity(const ContextChunk& chunk);
// Whether chunk_identity would return the chunk as it is: a key and entity
// kinds that are not blank, entities sorted without repeats.
bool in_normal_form(const ContextChunk& chunk);

// `request` is the caller's description of the request, hashed unchanged.
core::Result<BudgetedContext> select_whole_chunks(const ContextIdentity& identity, const core::Json& request,
                                                  const std::vector<ContextChunk>& required,
                                                  const std::vector<OptionalChunk>& optional,
                                                  uint64_t budget);

// The same under a workstream binding: a different policy, header and hashed identity.
// InvalidInput "invalid workstream context identity" unless version 1, nonzero
// authority and ownership, and a non-empty reader binding.
core::Result<BudgetedContext> select_workstream_chunks(
    const ContextIdentity& identity, const WorkstreamBinding& binding, const core::Json& request,
    const std::vector<ContextChunk>& required, const std::vector<OptionalChunk>& optional, uint64_t budget);

}  // namespace kiv::context::budget
