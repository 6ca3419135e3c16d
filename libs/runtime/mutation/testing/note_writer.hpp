// A writer of the mutation protocol's own, for its tests: a note is one text
// file of the project (below the root, registered as no source) replaced by a
// reviewed request. It gives the protocol what every writer gives (records,
// plan, locks, steps, views) and nothing more, so the protocol's own
// behaviour is what its tests see: identity and locks, the accept check, the
// receipt's phases, inspect and recover, a moved folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "runtime/mutation/protocol.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::mutation::notes {

struct NoteRequest {
  uint32_t version = 1;
  std::string request_key;
  std::string path;  // relative to the project root
  std::string text;
  bool operator==(const NoteRequest&) const = default;
};

struct NotePlan {
  uint32_t version = 1;
  std::string project_id;
  std::string root;
  uint64_t project_revision = 0;
  NoteRequest request;
  std::string path;                               // absolute in use
  std::optional<std::string> before_fingerprint;  // none: a new note
  std::string after_fingerprint;
  bool operator==(const NotePlan&) const = default;
};

struct NoteReceipt {
  NotePlan plan;
  std::string fingerprint;
  std::string phase;
  uint64_t project_revision = 0;
  bool operator==(const NoteReceipt&) const = default;
};

inline constexpr uint64_t kNoteBound = 65536;

core::Result<Answer> preview_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  const NoteRequest& request);
core::Result<Answer> accept_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                 const NoteRequest& request, const Review& review);
core::Result<Answer> inspect_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  std::string_view request_key);
core::Result<Answer> recover_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  std::string_view request_key, uint64_t expected_revision);
// While alive, `step` runs on this thread each time a note is planned: a test
// changes the project there, between an accept's plan and its locks.
class ScopedAfterNotePlanned {
 public:
  explicit ScopedAfterNotePlanned(std::function<void()> step);
  ~ScopedAfterNotePlanned();
  ScopedAfterNotePlanned(const ScopedAfterNotePlanned&) = delete;
  ScopedAfterNotePlanned& operator=(const ScopedAfterNotePlanned&) = delete;

 private:
  std::function<void()> step_;
};

// The lock a write of the note at `path` (absolute) takes beside its request lock.
std::string note_lock(const std::filesystem::path& path);
// "note-" + the request's hash: the note's mutation directory.
std::string note_directory(std::string_view project_id, std::string_view request_key);

}  // namespace kiv::runtime::mutation::notes

namespace kiv::core::codec {
KIV_RECORD(runtime::mutation::notes::NoteRequest);
KIV_RECORD(runtime::mutation::notes::NotePlan);
KIV_RECORD(runtime::mutation::notes::NoteReceipt);
}  // namespace kiv::core::codec
