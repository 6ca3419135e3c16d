// The summary response view: a work command's result without its bulky
// repetitions. A prepared stage drops the selected chunks and entities of its
// compiled context; an applied proposal drops its patch and the full event
// payload and lifts the few facts a reader needs to the top. What was dropped
// is named under `response_view.omitted_fields`, so a reader knows that the
// full view still has it.
#pragma once

#include "core/json/value.hpp"

namespace kiv::runtime::response_view {

// Reshapes a successful result (`ok` true); any other result comes back as it
// came. Touches neither store nor files and never fails.
core::Json shape_response_view(core::Json result);

}  // namespace kiv::runtime::response_view
