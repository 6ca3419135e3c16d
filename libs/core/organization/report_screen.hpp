// The last check before an organization report is handed out: its JSON value
// must hold no secret. A report that does is withheld whole rather than
// redacted, so an agent never reads a report that differs from the diagnosis.
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::organization {

// `report_value` is the report as its JSON value writer gave it: a writer's
// failure comes back as a Json error with the writer's message; a secret
// anywhere in the value as RuleViolation "sensitive content is not accepted;
// remove secret values or use explicit redacted placeholders; category=<c>".
Status screen_organization_report(const Result<Json>& report_value);

}  // namespace kiv::core::organization
