// Checks of the host edit binding and of the host actor it names.
#pragma once

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/records/host_actor.hpp"

namespace kiv::core::mutation {

// A receipt keeps host and subject within one 256-byte actor field.
inline constexpr size_t kMaxActorBytes = 255;
inline constexpr size_t kMaxRequestKeyBytes = 512;

// In order: the secret screen of the actor's JSON form (RuleViolation); host
// and subject together at most 255 bytes (InvalidInput "combined host and
// subject must fit the 256-byte actor receipt limit"); each non-blank without
// control characters (InvalidInput "host and subject require bounded
// provenance identifiers").
Status validate_host_actor(const HostActor& actor);

// The actor's check, then version 1, a non-blank request key of at most 512
// bytes without control characters and a bare 64-hex request hash, else
// InvalidInput "host edit requires version, bounded request key and exact
// request hash". The action is the request check's business.
Status validate_host_edit(const HostEditBinding& binding);

}  // namespace kiv::core::mutation
