// The object store the exchange reaches its shared storage through: byte
// strings under "/"-separated keys, an ETag per object and three ways of
// writing. A shared folder and an S3-compatible service implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::workspace::backend {

struct ObjectHead {
  std::string etag;
  uint64_t size = 0;
};

struct StoredObject {
  std::string bytes;
  std::string etag;
};

struct PutMode {
  enum class Kind : uint8_t { Unconditional, CreateOnly, IfMatch };
  Kind kind = Kind::Unconditional;
  // The ETag an IfMatch write expects.
  std::string etag;

  static PutMode unconditional() { return {}; }
  static PutMode create_only() { return {Kind::CreateOnly, {}}; }
  static PutMode if_match(std::string etag) { return {Kind::IfMatch, std::move(etag)}; }
};

struct PutOutcome {
  // This call stored the bytes.
  bool written = false;
  // After a write the new object's ETag; after a refusal the ETag of the object that refused it.
  std::optional<std::string> etag;
};

// One put of a batch.
struct PutRequest {
  std::string key;
  std::string_view body;
  PutMode mode;
};

struct ListedObject {
  std::string key;
  std::string etag;
  uint64_t size = 0;
};

// Absent objects are values, never errors. Every operation may be called
// from several worker threads at once.
class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  // Names the store in messages; counts no request.
  virtual std::string describe() const = 0;
  // Whether IfMatch writes are honoured, so the index may commit by compare-and-swap.
  virtual bool supports_compare_and_swap() const = 0;
  virtual uint64_t request_count() const = 0;
  virtual core::Result<std::optional<ObjectHead>> head(std::string_view key) = 0;
  virtual core::Result<std::optional<StoredObject>> get(std::string_view key) = 0;
  // `get` without the ETag.
  core::Result<std::optional<std::string>> get_bytes(std::string_view key);
  virtual core::Result<PutOutcome> put(std::string_view key, std::string_view body, const PutMode& mode) = 0;
  // Many puts on up to `concurrency` threads, each outcome in request order
  // as `put` would give it; every request is attempted. `before_each` runs
  // before a request is begun, and its failure becomes that request's result
  // without one being made. This one runs `put` on the transfer pool; a store
  // whose writes cost a flush each may flush the whole batch together.
  virtual std::vector<core::Result<PutOutcome>> put_batch(std::span<const PutRequest> requests,
                                                          uint64_t concurrency,
                                                          const std::function<core::Status()>& before_each);
  // Every object whose key begins with the prefix, sorted by key.
  virtual core::Result<std::vector<ListedObject>> list(std::string_view prefix) = 0;
  // True when an object existed and was removed.
  virtual core::Result<bool> delete_object(std::string_view key) = 0;
};

// InvalidInput "workspace object {key} is {size} bytes; maximum is 67108864"
// for a body over the limit: checked before anything else, counted nowhere.
core::Status check_object_size(std::string_view key, uint64_t size);

}  // namespace kiv::workspace::backend
