// The one registered source a caller's reference names: a source id, a
// domain or a locator.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "runtime/opened_read.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime {

// The one active source whose domain or locator is the reference, else the
// source (active or retired) with that id. NotFound "source <reference>";
// InvalidInput "ambiguous source <reference>; specify one ID: <ids>" when
// several active sources match.
core::Result<store::sources::SourceWithState> resolve_source_reference(const OpenedRead& read,
                                                                       const std::string& reference);

}  // namespace kiv::runtime
