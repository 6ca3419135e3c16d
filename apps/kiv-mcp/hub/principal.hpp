// The authenticated client of one shared-mode request.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/workstream/workstream_records.hpp"

namespace kiv::mcp::hub {

struct Principal {
  std::string id;
  std::set<std::string> read;   // project keys usable with read tools
  std::set<std::string> write;  // project keys usable with write tools as well
  // The client's workstream read grants, by project identity (upper-case ULID text).
  std::map<std::string, core::workstream::ReadGrant> workstreams;
};

}  // namespace kiv::mcp::hub
