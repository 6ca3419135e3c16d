// The selection behind select_whole_chunks, with the way trial renderings are
// counted as a choice, so tests and benchmarks can hold the cached counting
// against the literal one (render and count every trial whole).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget::internal {

enum class TrialCounting : uint8_t { CachedSegments, Literal };

core::Result<BudgetedContext> select_chunks(const ContextIdentity& identity,
                                            const std::optional<WorkstreamBinding>& binding,
                                            const core::Json& request,
                                            const std::vector<ContextChunk>& required,
                                            const std::vector<OptionalChunk>& optional, uint64_t budget,
                                            TrialCounting counting);

// Pre-token starts that pairs of ASCII bytes show, counted many bytes at a time and one
// pair at a time; the two must agree.
uint64_t sure_pretoken_start_count(std::string_view text);
uint64_t sure_pretoken_start_count_bytewise(std::string_view text);

// The text whose SHA-256 is the context hash: the compact form of the object of the
// policy, tokenizer, budget, hashed identity, request, chunk lists and rendered text.
std::string hash_text(const BudgetedContext& context, const core::Json& identity, const core::Json& request,
                      std::string_view rendered);
// The lower-case hex SHA-256 of that text, fed to the digest piece by piece rather than
// built whole.
std::string context_hash(const BudgetedContext& context, const core::Json& identity,
                         const core::Json& request, std::string_view rendered);

// The token count of the rendering of `chunks` (already normalized) with the footer
// number `omitted`, summed from separately counted segments. Equal to the count of
// the whole rendering; the property test holds it to that.
uint64_t segment_sum(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding,
                     const std::vector<const ContextChunk*>& chunks, uint64_t omitted);

}  // namespace kiv::context::budget::internal
