// Host save planning: a request becomes a plan bound to its request hash and
// the current project revision. A source-record change becomes one mutation
// patch with its whole before and after source texts, checked as its proposal
// and its write will be (field and lifecycle restrictions, the source's
// ordinary work policy, the work graph, a read-only file); a document change
// becomes the document writer's preview. Planning writes no store row, event,
// file or directory of its own; a document preview refreshes the sources as
// the document writer always does.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/mutation_records.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "source/yaml/document_reads.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::host_save {

inline constexpr std::string_view kFieldRestriction =
    "host field saves retain the existing field and lifecycle restrictions";
inline constexpr std::string_view kObsoleteFingerprint = "host editor source fingerprint is obsolete";
// SourceStale: the source's file no longer holds what the store indexed (a write killed after its file
// and before its index, say), or the store found it stale; an edit is planned from the indexed text.
inline constexpr std::string_view kSourceNotIndexed =
    "host source changed since it was last indexed; run kiv status to reindex the sources (and recover any "
    "write kiv doctor names pending), then preview again";
inline constexpr std::string_view kStrictPolicy =
    "this work retains the strict engineering completion policy";

// The plan of the request against the project at `root`, made canonical first.
core::Result<Plan> plan_host_save(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  const HostSaveRequest& request);

// What a preview answers: {ok, status "preview", project_revision, preview {fingerprint, plan},
// source_write_performed false}.
core::Json host_save_preview_view(const Plan& plan);

// The plan of the request against the project at the canonical `root`; its YAML texts are read
// through `reads` when given.
core::Result<Plan> prepare_backend(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                   const HostSaveRequest& request,
                                   source::yaml::DocumentReads* reads = nullptr);

// The backend of one change to the fields of a projected entity: Fields, or
// NoChange when a field save asks for what the record already holds.
core::Result<Backend> prepare_fields_backend(store::opening::StoreHandle& store,
                                             const std::filesystem::path& root, const std::string& project_id,
                                             const HostSaveRequest& request, core::EntityKind kind,
                                             const std::string& target, const std::string& source_fingerprint,
                                             const core::Json& changes, core::mutation::HostEditAction action,
                                             source::yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::runtime::host_save
