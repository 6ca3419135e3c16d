/*
 * Joins an opened project to the library's bootstrap and delta builders, handing over its root,
 * the converted request and the sources proven for this read. Errors reach the caller unchanged.
 */
#include "runtime/working_context/context_operations.hpp"

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "context/delta/run_delta.hpp"
#include "context/delta/store_delta_reads.hpp"

namespace kiv::runtime::working_context {

core::Result<kiv::context::bootstrap::BootstrapContext> bootstrap_work_context(const OpenedRead& read,
                                                                               const BootstrapInput& input) {
  return kiv::context::bootstrap::build_bootstrap(read.store, read.root, bootstrap_request(input),
                                                  kiv::context::bootstrap::store_snapshot_reads,
                                                  proven_sources(read));
}

core::Result<kiv::context::delta::BranchDelta> work_context_delta(const OpenedRead& read,
                                                                  const DeltaInput& input) {
  // The store and the proven sources are bound into the snapshot reader, so compile_delta gets no
  // store of its own, unlike build_bootstrap.
  return kiv::context::delta::compile_delta(
      read.root, delta_request(input),
      kiv::context::delta::store_delta_snapshot(read.store, proven_sources(read)));
}

}  // namespace kiv::runtime::working_context
