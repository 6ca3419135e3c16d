// The checkpoint row as the sessions area names it; the row stands lower,
// where the client bindings read it too.
#pragma once

#include "store/records/checkpoint_record.hpp"

namespace kiv::store::sessions {

using records::checkpoint_row;
using records::CheckpointRecord;
using records::get_checkpoint;

}  // namespace kiv::store::sessions
