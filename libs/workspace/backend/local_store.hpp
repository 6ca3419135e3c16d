// The object store of the "local" backend: every object one file under a
// shared folder, its key the relative path, its ETag the SHA-256 of its bytes.
//
// The folder may be shared by several processes and machines, so a write's
// decision and move happen under an flock on a dot-named lock file in the
// root as well as under the in-process lock: two conditional writes can never
// both decide on the same current file. No operation follows a symbolic link
// inside the store: listing skips them, and any other operation on a key that
// crosses one is refused.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

#include "workspace/backend/object_store.hpp"

namespace kiv::workspace::backend {

class LocalDirectoryStore final : public WorkspaceStore {
 public:
  // The root as configured, not made absolute; it is used as given.
  explicit LocalDirectoryStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::string describe() const override;
  bool supports_compare_and_swap() const override { return true; }
  uint64_t request_count() const override { return requests_.load(); }
  core::Result<std::optional<ObjectHead>> head(std::string_view key) override;
  core::Result<std::optional<StoredObject>> get(std::string_view key) override;
  core::Result<PutOutcome> put(std::string_view key, std::string_view body, const PutMode& mode) override;
  // Writes every body beside its object on the pool, flushes them all with
  // one file-system flush, then decides and moves each in request order under
  // the write lock, and flushes the moves once more: a thousand objects cost
  // two flushes instead of a thousand, and no object is ever in place before
  // its bytes are on disk.
  std::vector<core::Result<PutOutcome>> put_batch(std::span<const PutRequest> requests, uint64_t concurrency,
                                                  const std::function<core::Status()>& before_each) override;
  core::Result<std::vector<ListedObject>> list(std::string_view prefix) override;
  core::Result<bool> delete_object(std::string_view key) override;

 private:
  std::filesystem::path root_;
  std::atomic<uint64_t> requests_{0};
  std::mutex write_lock_;
};

// The dot-named file in the store root whose flock guards every write's decision.
inline constexpr std::string_view kStoreLockName = ".kiv-store.lock";

}  // namespace kiv::workspace::backend
