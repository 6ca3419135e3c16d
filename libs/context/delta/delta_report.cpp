/*
 * Turns a delta report into JSON, dropping the scope_gaps key when that list is empty.
 */
#include "context/delta/delta_report.hpp"

#include "core/codec/record.hpp"

namespace kiv::context::delta {

core::Json serialize_delta_report(const DeltaReport& report) {
  core::Json out = core::codec::to_json(report);
  if (report.scope_gaps.empty()) out.erase("scope_gaps");
  return out;
}

}  // namespace kiv::context::delta
