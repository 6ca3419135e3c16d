// The check of a host edit binding.
#pragma once

#include "core/errors.hpp"
#include "core/host_actor.hpp"
#include "core/mutation/mutation_records.hpp"

namespace kiv::core::mutation {

inline constexpr size_t kMaxRequestKeyBytes = 512;

// validate_host_actor is declared with the record in core/host_actor.hpp.

// The actor's check, then version 1, a non-blank request key of at most 512
// bytes without control characters and a bare 64-hex request hash, else
// InvalidInput "host edit requires version, bounded request key and exact
// request hash". The action is the request check's business.
Status validate_host_edit(const HostEditBinding& binding);

}  // namespace kiv::core::mutation
