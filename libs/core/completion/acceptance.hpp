// Completion on engineering evidence: every acceptance criterion of a work
// item must map to recorded evidence that verifies one exact source state at
// a required level. The request check, the re-check of the frozen binding,
// and the completion patch of the item's source record.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"

namespace kiv::core::completion {

// The bytes of one evidence reference a completion names.
inline constexpr size_t kMaxEvidenceReferenceBytes = 4096;
// The refusals of a completion's own terms and of its evidence references.
inline constexpr std::string_view kCompletionTermsRule =
    "completion requires version 1, a full source SHA and at least locally_verified evidence";
inline constexpr std::string_view kEvidenceReferencesRule =
    "completion requires 1..100 bounded evidence references";

// 40 or 64 hexadecimal digits, either case.
bool is_full_source_sha(std::string_view sha);
// Same length and equal after folding ASCII letters to one case.
bool source_shas_agree(std::string_view a, std::string_view b);
// `locally_verified` or above (never `unknown`).
bool is_acceptable_minimum(EvidenceLevel level);
// `level` reaches `minimum` in the level order; `unknown` reaches nothing.
bool meets_level(EvidenceLevel level, EvidenceLevel minimum);

// At least one criterion, none blank, none twice.
Status validate_acceptance_criteria(const std::vector<std::string>& criteria);

// Checks a completion request against the work item's current criteria.
Status validate_completion_evidence(const CompletionInput& input, const WorkItem& item);
Status validate_completion_evidence(const CompletionInput& input,
                                    const std::vector<std::string>& item_acceptance);

// Every reference under every criterion and in required_evidence, once, in byte order.
std::set<std::string> collect_evidence_refs(const CompletionInput& input);
bool has_unbounded_reference(const std::set<std::string>& refs);

// Re-checks a frozen binding; every reader of a binding runs it.
Status check_acceptance_mapping(const CompletionBinding& binding);
std::string format_evidence_lacks(std::string_view id, std::string_view names);

// The patch of the work item's source record (a JSON object) that completes it.
Result<Json> build_completion_patch(const Json& record, const CompletionBinding& binding);

}  // namespace kiv::core::completion
