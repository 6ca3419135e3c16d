// Artifacts: files that back an agent's claims (test logs, reports, build
// outputs), copied into the project's managed storage and registered with
// their digest, size and originating event; and read back only through the
// registered-file check, so what is shown is provably what was registered.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::artifact {

inline constexpr uint64_t kImportLimitMax = 67108864;

struct ImportRequest {
  std::string path;  // absolute, or relative to the project root
  std::string source_event_id;
  std::string artifact_type;
  std::string mime;
  uint64_t limit = kImportLimitMax;
  bool operator==(const ImportRequest&) const = default;
};

// Copies the file into `.kiv/artifacts/<new ULID>` (created new, flushed with
// its directory) and registers it at `expected_revision`. The file must lie in
// the project or an authorized root and be a regular file of at most `limit`
// bytes that does not change while it is copied and holds no secret. On any
// failure after the copy was created it is removed again; a crash leaves at
// most a file that no row names, never a row without its file.
core::Result<store::artifacts::ArtifactWrite> import_artifact(store::opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const ImportRequest& request);

// The record's JSON form, keys in byte order: `artifact_type`, `id`,
// `locator`, `mime`, `project_id`, `revision`, `sha256`, `size`, `source_event_id`.
core::Json artifact_json(const store::artifacts::ArtifactRecord& artifact);

// The artifact's row alone, its stored file not opened; NotFound "artifact <id>".
core::Result<store::artifacts::ArtifactRecord> artifact_metadata(store::opening::StoreHandle& store,
                                                                 const std::string& project_id,
                                                                 const std::string& artifact_id);

struct ShownArtifact {
  store::artifacts::ArtifactRecord artifact;
  std::string bytes;  // verified against the registered size and SHA-256
};

// The artifact's row (NotFound "artifact <id>") and its stored file's bytes,
// read with `read_limit` through the registered-file check.
core::Result<ShownArtifact> show_artifact(store::opening::StoreHandle& store, const std::string& project_id,
                                          const std::string& artifact_id, uint64_t read_limit);

}  // namespace kiv::runtime::artifact

namespace kiv::core::codec {
KIV_RECORD(runtime::artifact::ImportRequest);
}  // namespace kiv::core::codec
