/*
 * Checks a host edit binding, the actor first and then its own fields, which share one error
 * message.
 */
#include "core/mutation/host_edit.hpp"

#include "core/hash.hpp"
#include "core/text.hpp"

namespace kiv::core::mutation {
Status validate_host_edit(const HostEditBinding& binding) {
  // Returns early, so an actor's own error is reported even when the version or key is wrong too.
  KIV_TRY(validate_host_actor(binding.actor));
  const bool ok = binding.version == 1 && !text::is_blank(binding.request_key) &&
                  binding.request_key.size() <= kMaxRequestKeyBytes &&
                  !text::has_control(binding.request_key) && hash::is_sha256_hex(binding.request_hash);
  if (!ok)
    return fail(
        Error::invalid_input("host edit requires version, bounded request key and exact request hash"));
  return {};
}

}  // namespace kiv::core::mutation
