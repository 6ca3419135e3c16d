// The immutable description of one write of a source file, and the hash of
// the target record that the write must leave behind after re-indexing.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::mutation {

struct MutationWritePlan {
  std::string id;  // ULID
  std::string before_fingerprint;
  std::string after_fingerprint;
  uint64_t before_size = 0;
  uint64_t after_size = 0;
  std::string target_after_hash;
  bool operator==(const MutationWritePlan&) const = default;
};

}  // namespace kiv::core::mutation

namespace kiv::core::mutation {

inline constexpr uint64_t kMaxWriteSize = 16777216;

// Both fingerprints "sha256:" + 64 hex digits and different from each other
// (compared without regard to hex case: a plan always changes the file), a
// bare 64-hex target hash, both sizes 1..16 MiB. Fails with InvalidInput
// "invalid mutation write plan fingerprints, target hash or bounded sizes".
Status validate_write_plan(const MutationWritePlan& plan);

// SHA-256 (64 lower-case hex digits) of the compact text of a target record
// without its top-level `source_ref` and `revision`, so re-indexing that only
// moves the record's provenance does not change its hash. A non-object fails
// with InvalidInput "mutation target must be an object".
Result<std::string> target_hash(const Json& target);

}  // namespace kiv::core::mutation

namespace kiv::core::codec {

KIV_RECORD(mutation::MutationWritePlan);

}  // namespace kiv::core::codec
