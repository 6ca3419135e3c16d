// The store keeps workstream definitions as the core defines them; the stored
// payload_json text is the record's compact text, read back strictly
// (core::codec::read_text<Workstream> refuses unknown and repeated keys).
#pragma once

#include "core/workstream/workstream_records.hpp"

namespace kiv::store::workstream {

using core::workstream::Workstream;
using core::workstream::WorkstreamCatalog;
using core::workstream::WorkstreamState;

}  // namespace kiv::store::workstream
