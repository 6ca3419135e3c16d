#include "core/organization/report_screen.hpp"

#include "core/secrets/rejection.hpp"

namespace kiv::core::organization {

Status screen_organization_report(const Result<Json>& report_value) {
  return secrets::reject_secret_record(report_value);
}

}  // namespace kiv::core::organization
