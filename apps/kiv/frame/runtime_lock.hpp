// The runtime lock that serialises `kiv` processes working on one logical
// thing, named in the frame every handler works in.
#pragma once

#include "runtime/runtime_lock.hpp"

namespace kiv::cli::frame {

using runtime::acquire_runtime_lock;
using runtime::runtime_lock_file_name;
using runtime::RuntimeLock;

}  // namespace kiv::cli::frame
