/*
 * Replaces the nonce in place, going down from payload to execution to worker and leaving the JSON
 * as it is where a level is absent or not an object.
 */
#include "store/events/withheld_nonce.hpp"

#include "core/secrets/classifier.hpp"

namespace kiv::store::events {

void withhold_worker_nonce(core::Json& execution) {
  if (!execution.is_object()) return;
  auto worker = execution.find("worker");
  // A worker without a nonce does not gain a placeholder.
  if (worker == execution.end() || !worker->is_object() || !worker->contains("nonce")) return;
  (*worker)["nonce"] = std::string(core::secrets::kWithheldText);
}

void withhold_execution_nonce(std::string_view event_type, core::Json& payload) {
  if (!event_type.starts_with("execution.") || !payload.is_object()) return;
  auto execution = payload.find("execution");
  if (execution != payload.end()) withhold_worker_nonce(*execution);
}

}  // namespace kiv::store::events
