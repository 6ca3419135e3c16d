#include "workspace/backend/object_store.hpp"

#include <fmt/format.h>

#include "workspace/backend/local_files.hpp"

namespace kiv::workspace::backend {

core::Result<std::optional<std::string>> WorkspaceStore::get_bytes(std::string_view key) {
  KIV_TRY_ASSIGN(std::optional<StoredObject> object, get(key));
  if (!object) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(object->bytes));
}

core::Status check_object_size(std::string_view key, uint64_t size) {
  if (size <= kMaxObjectBytes) return {};
  return core::fail(core::Error::invalid_input(
      fmt::format("workspace object {} is {} bytes; maximum is {}", key, size, kMaxObjectBytes)));
}

}  // namespace kiv::workspace::backend
