/*
 * Builds the store operations that need nothing backend-specific from the virtual `get` and `put`:
 * a read that drops the ETag, and a batch write spread over the worker pool. The size limit stands
 * beside them as a free function.
 */
#include "workspace/backend/object_store.hpp"

#include <fmt/format.h>

#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"

namespace kiv::workspace::backend {

core::Result<std::optional<std::string>> WorkspaceStore::get_bytes(std::string_view key) {
  KIV_TRY_ASSIGN(std::optional<StoredObject> object, get(key));
  if (!object) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(object->bytes));
}

std::vector<core::Result<PutOutcome>> WorkspaceStore::put_batch(
    std::span<const PutRequest> requests, uint64_t concurrency,
    const std::function<core::Status()>& before_each) {
  // The inner Result is the item's value, so a failed put counts as a value to parallel_map and
  // does not stop a serial batch. The outer Result fails only when a worker leaves no result.
  auto outcomes = parallel_map(requests, concurrency,
                               [&](const PutRequest& request) -> core::Result<core::Result<PutOutcome>> {
                                 if (before_each) {
                                   if (core::Status ready = before_each(); !ready)
                                     return core::Result<PutOutcome>(core::fail(std::move(ready).error()));
                                 }
                                 return put(request.key, request.body, request.mode);
                               });
  if (outcomes) return std::move(*outcomes);
  // The pool's own error is repeated so that there is still one outcome per request.
  return std::vector<core::Result<PutOutcome>>(requests.size(), core::fail(outcomes.error()));
}

core::Status check_object_size(std::string_view key, uint64_t size) {
  // A body of exactly kMaxObjectBytes passes.
  if (size <= kMaxObjectBytes) return {};
  return core::fail(core::Error::invalid_input(
      fmt::format("workspace object {} is {} bytes; maximum is {}", key, size, kMaxObjectBytes)));
}

}  // namespace kiv::workspace::backend
