// The command line's execution writes retry on a moved revision as the
// runtime's do.
#pragma once

#include "runtime/execution/revision_retry.hpp"

namespace kiv::cli::execution {

using runtime::execution::kRecordAttempts;
using runtime::execution::with_revision_retry;

}  // namespace kiv::cli::execution
