// The project id the context tests' records belong to.
#pragma once

#include <string>

namespace kiv::context::testing {

inline const std::string kProject = "01HZX3V8K9Q2M4N6P7R8S9T0VA";

}  // namespace kiv::context::testing
