// Whether an active edge of active sources ties two projected records, and
// whether any such edge comes from a source that is not fresh: what the
// evidence and decision judgements ask of the edge table.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::evidence {

struct EdgeAssociation {
  bool exists = false;
  bool stale = false;
};

struct EdgeEnds {
  std::string from_kind;
  std::string from_key;
  std::string relation;
  std::string to_kind;
  std::string to_key;
};

core::Result<EdgeAssociation> edge_association(sqlite::Connection& connection, const std::string& project_id,
                                               const EdgeEnds& ends);

}  // namespace kiv::store::evidence
