// The version of the `kiv` program: the one it reports, and the one a runtime
// snapshot records with the executable it retains and a restore requires of
// the program that runs it.
#pragma once

#include <string_view>

namespace kiv::runtime {

inline constexpr std::string_view kProgramVersion = "0.5.1";

}  // namespace kiv::runtime
