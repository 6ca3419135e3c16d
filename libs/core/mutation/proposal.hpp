// A stored mutation proposal as the core's rules read it, and its status. The
// store fills it from its own records; the core never opens the store.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"

namespace kiv::core::mutation {

// The status of a stored proposal; the first three are open.
enum class ProposalStatus : uint8_t { Draft, Ready, Approved, Applied, Conflict, Rejected, Failed };

// A stored mutation proposal: its immutable binding and envelope.
struct MutationProposal {
  Json patch;                 // the request's binding, in its mutation record form
  std::string mutation_type;  // the operation name recorded at creation
  std::string source_id;      // ULID
  std::string base_fingerprint;
  ProposalStatus status = ProposalStatus::Draft;
};

}  // namespace kiv::core::mutation

namespace kiv::core::codec {

KIV_ENUM(mutation::ProposalStatus, "draft", "ready", "approved", "applied", "conflict", "rejected", "failed");

}  // namespace kiv::core::codec
