// The body of a work delta as every consumer reads it: which sources changed
// after the baseline and which of their entities, how much process activity
// lay before and after it, and the high and critical events to read, with
// explicit counts of what was left out. The store builds it; this is its
// value form.
#pragma once

#include "core/json/value.hpp"
#include "store/delta/project_delta.hpp"

namespace kiv::context::delta {

using DeltaReport = store::delta::ProjectDelta;
using DeltaSourceChange = store::delta::DeltaSourceChange;
using DeltaEntityChange = store::delta::DeltaEntityChange;
using EventReference = store::records::EventReference;
using ImportantEvent = store::records::ImportantEvent;
using ProcessHistoryEntry = store::delta::DeltaEventCount;

// Every field always present, except `scope_gaps`, written only when not empty.
core::Json serialize_delta_report(const DeltaReport& report);

}  // namespace kiv::context::delta
