// The three relocation requests of the command line: a preview or an accept
// of one file source's relocation, the read-only status of an accepted one
// and the recovery of one that stopped. Each works on the project's canonical
// root; the accept and the recovery open the store for writing under the
// source lock themselves, once the receipt has said whether they must.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/relocation/relocation_receipt.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::relocation {

using source_maintenance::RelocateArgs;
using source_maintenance::RelocateRecoverArgs;
using source_maintenance::RelocateStatusArgs;

// The plan of a relocation not yet accepted, with its preview fingerprint.
struct RelocationPreview {
  core::Json plan;
};

// A recorded relocation and what the project holds now, read without a
// write: the project's revision, the source's row, the manifest's
// fingerprint and the pending marker's bytes (each nullopt when the file is missing).
struct RelocationStatus {
  core::Json receipt;
  uint64_t project_revision = 0;
  store::sources::Source source;
  std::optional<std::string> configuration_fingerprint;
  std::optional<std::string> pending_marker;
};

// What a recovery answers: the status of a relocation completed with its
// marker gone, else the run that carried the rest of it out.
using RecoveryOutcome = std::variant<RelocationStatus, RelocationRun>;
// What a relocation request answers: its preview, the status of the same
// relocation completed before, or the run of the accept.
using RelocationOutcome = std::variant<RelocationPreview, RelocationStatus, RelocationRun>;

// The status of the relocation `fingerprint` names. SourceConflict
// "relocation project identity changed" when the store's project is not the
// one of its plan.
core::Result<RelocationStatus> inspect_relocation(const std::filesystem::path& root,
                                                  const RelocateStatusArgs& request);

// Finishes the relocation from the stage its receipt and the project show,
// under the source lock of the project's store.
core::Result<RecoveryOutcome> recover_relocation(const std::filesystem::path& root,
                                                 const RelocateRecoverArgs& request);

// Without `accept` the plan; with it the run of the plan that must still
// have the reviewed fingerprint, under the source lock of the store in the
// project's runtime directory `state_directory`. An accept repeated over a
// receipt of the same request answers its status once completed.
core::Result<RelocationOutcome> preview_or_accept_relocation(const std::filesystem::path& root,
                                                             const std::filesystem::path& state_directory,
                                                             const RelocateArgs& request);

}  // namespace kiv::runtime::relocation
