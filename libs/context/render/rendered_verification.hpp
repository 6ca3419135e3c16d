// Checks a stored rendering against the chunks it was built from: it must be
// byte for byte what those chunks render to, each chunk's text must be
// covered by the store's review of its entities, and every secret-like
// finding of the whole text must lie inside one chunk text that holds it.
#pragma once

#include <vector>

#include "context/budget/context_chunks.hpp"
#include "context/reads/context_reads.hpp"
#include "core/errors.hpp"

namespace kiv::context::render {

inline constexpr std::string_view kRenderingDiffers = "context rendering differs from its reviewed chunks";
inline constexpr std::string_view kFindingAcrossChunks =
    "context contains a credential or a finding across reviewed chunk boundaries";

// The references that reproduce the selection: required chunks in order, then optional
// ones, each whose (key, section) was selected.
std::vector<budget::ChunkRef> selected_chunk_refs(const std::vector<budget::SelectedChunk>& selected,
                                                  const std::vector<budget::ContextChunk>& required,
                                                  const std::vector<budget::OptionalChunk>& optional);

core::Status verify_rendered_context(reads::ContextReads& store, const budget::BudgetedContext& context,
                                     const std::vector<budget::ContextChunk>& required,
                                     const std::vector<budget::OptionalChunk>& optional);

}  // namespace kiv::context::render
