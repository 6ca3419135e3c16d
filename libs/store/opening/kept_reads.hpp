// Read connections that a long-running process (the MCP server) keeps open
// between its reads in place, with the statements prepared on them.
//
// An idle kept connection holds no read transaction and no lease: writers
// and an offline restore go on as if it were closed, and the next read sees
// every write committed meanwhile. Before it serves a read in place again,
// that read has taken the lease and checked the restore marker as every
// opening does, and the connection must still reach the store file it was
// opened on (not moved, replaced or restored; its log and shared index the
// same files), at the schema verified then (schema cookie, application id,
// user version); on any difference it is closed and the read opens afresh.
// A connection that a read left with a temporary object, a statement still
// lent out or query_only lifted is closed instead of kept.
//
// Nothing is kept unless the process asks: `kiv` commands never do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::store::opening {

// From now on the process keeps up to `capacity` idle read connections over
// all its stores (the oldest closed first); 0 keeps none and closes the idle ones.
void keep_read_connections(std::size_t capacity);

// What happened to kept connections in this process so far.
struct KeptReadCounts {
  uint64_t kept = 0;     // connections given back and kept idle
  uint64_t reused = 0;   // reads in place served by a kept connection
  uint64_t dropped = 0;  // kept connections closed by a failed check before reuse
};
KeptReadCounts kept_read_counts();

}  // namespace kiv::store::opening
