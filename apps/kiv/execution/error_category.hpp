// The category names by which an execution reports why a process could not be
// started: the supervisor of `execution run` and the command of its worker.
// The names are stable texts a caller can match, unlike the system's own
// error descriptions, which change with the platform and the locale.
#pragma once

#include <string_view>

namespace kiv::cli::execution {

// The category of a system error number; "Uncategorized" for one without a name.
std::string_view error_category_name(int err);

}  // namespace kiv::cli::execution
