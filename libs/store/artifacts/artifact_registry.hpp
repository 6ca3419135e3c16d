// Registered artifacts: external files (reports, logs, build outputs) the
// project tracks by locator, SHA-256 digest, size and media type, together with
// the event that produced them. Registering one inserts its row and appends one
// "artifact.recorded" event bound like the producing event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/compaction/artifact_draft.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::artifacts {

struct ArtifactRecord {
  std::string id;
  std::string project_id;
  std::string artifact_type;
  std::string locator;
  std::string sha256;  // lower case
  uint64_t size = 0;
  std::string mime;
  std::string source_event_id;
  uint64_t revision = 0;
  bool operator==(const ArtifactRecord&) const = default;
};

struct ArtifactWrite {
  ArtifactRecord artifact;
  events::EventRecord event;
};

const sqlite::RowLayout<ArtifactRecord>& artifact_row();

core::Result<ArtifactWrite> record_artifact(opening::StoreHandle& store, const std::string& project_id,
                                            uint64_t expected_revision,
                                            const compaction::ArtifactDraft& draft);

// The registration's step inside a write transaction: reads the source event,
// inserts the row and completes the event.
core::Result<ArtifactRecord> record_artifact_inner(sqlite::Connection& connection,
                                                   const std::string& project_id,
                                                   const compaction::ArtifactDraft& draft,
                                                   events::NewEvent& event);

// NotFound "artifact <id>".
core::Result<ArtifactRecord> get_artifact(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& artifact_id);

// Every artifact of the project, by id; NotFound "project <id>".
core::Result<std::vector<ArtifactRecord>> list_artifacts(sqlite::Connection& connection,
                                                         const std::string& project_id);

}  // namespace kiv::store::artifacts
