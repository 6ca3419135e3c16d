// Ordinary work: a policy, kept in a ledger source's configuration, in which
// a named person lets an exact list of work items complete without
// engineering evidence; the fingerprint that binds a completion to that exact
// policy; and the check of an ordinary completion against its policy, the
// work item and the item's current acceptance criteria.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/ordinary_records.hpp"
#include "core/time.hpp"

namespace kiv::core::ordinary {

// The clock is injected: a policy dated ahead of it by more than a minute is refused.
Status validate_ordinary_work_policy(const OrdinaryWorkPolicy& policy, const Clock& clock = system_clock());

// The policy at `adapter_options.ordinary_work_policy` of a source configuration,
// none when that member is missing; an explicit null there is a Json error.
Result<std::optional<OrdinaryWorkPolicy>> ordinary_work_policy_from_options(
    const Json& source_config, const Clock& clock = system_clock());

// 64 lower-case hex digits of the SHA-256 of the policy's compact text in field order.
Result<std::string> ordinary_policy_fingerprint(const OrdinaryWorkPolicy& policy,
                                                const Clock& clock = system_clock());

Status validate_ordinary_completion(const OrdinaryCompletion& completion, std::string_view work_item_key,
                                    const std::vector<std::string>& current_acceptance,
                                    const Clock& clock = system_clock());

}  // namespace kiv::core::ordinary
