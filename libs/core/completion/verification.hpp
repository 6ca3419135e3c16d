// Verification reports: an agent's account of one verification run of a work
// item, checked against the evidence record that stands for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"

namespace kiv::core::completion {

// `now_ms` is read by the caller, so the rule itself never touches the clock.
Status validate_verification_report(const CompletionReport& report, const Evidence& evidence,
                                    std::string_view expected_work_item,
                                    const std::vector<std::string>& current_acceptance, int64_t now_ms);

// True when some passing check lists `criterion`; failed checks never count.
bool find_acceptance_reference(const CompletionReport& report, std::string_view criterion);

}  // namespace kiv::core::completion
