// The revision retry of the execution writes, with the attempts and the busy
// text of an execution record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "runtime/revision_retry.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::execution {

inline constexpr int kRecordAttempts = 16;

using runtime::with_revision_retry;

// The execution writes' retry: Storage "project remained busy while recording
// execution" after the last attempt.
template <class Write>
auto with_revision_retry(store::opening::StoreHandle& store, const std::string& project_id, Write&& write)
    -> decltype(write(uint64_t{})) {
  return with_revision_retry(store, project_id, kRecordAttempts,
                             "project remained busy while recording execution", std::forward<Write>(write));
}

}  // namespace kiv::runtime::execution
