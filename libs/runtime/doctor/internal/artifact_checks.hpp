// The doctor's check of registered artifacts and of the managed artifact
// storage: each local artifact is located, kept inside the authorized roots,
// and hashed in bounded blocks against its registered size and digest; files
// in `.kiv/artifacts` that no artifact names are reported, never removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/hash.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::doctor::internal {

inline constexpr size_t kArtifactReadBlock = 32768;

// Appends the artifact findings to `report` and counts the artifacts hashed to
// the end in `artifacts_checked`. Without a manifest only the project root is
// an authorized root. An artifact that is one of the files of the store
// `database` is hashed as any other, but read by a child process
// (hash_store_file_in_child). Fails only when the artifacts cannot be listed.
core::Status check_artifacts(store::opening::StoreHandle& store, const std::string& project_id,
                             const std::filesystem::path& root, const std::filesystem::path& database,
                             const source::manifest::Manifest* manifest, uint64_t cap, DoctorReport& report);

// The "sha256:<hex>" digest of an open regular file of `registered_size`
// bytes, read to its end in blocks without ever holding more than one.
// Errors: SourceConflict "artifact file type/size differs from registered
// metadata", InvalidInput "artifact exceeds <cap> byte inspection cap;
// increase --max-bytes", SourceConflict "artifact grew beyond the inspection
// cap", SourceConflict "artifact changed during inspection" (size or
// last-write time moved while it was read), Io.
core::Result<std::string> hash_registered_file(platform::UniqueFd file, const std::filesystem::path& path,
                                               uint64_t registered_size, uint64_t cap);
// The same digest and errors for the file at the canonical `path`, which
// this process must not open itself: a file of the store, whose close would
// release SQLite's locks on it. A child process reads it, and its metadata is
// read by stat(2); its folder is opened as open_exact_file opens it.
core::Result<std::string> hash_store_file_in_child(const std::filesystem::path& path,
                                                   uint64_t registered_size, uint64_t cap);

}  // namespace kiv::runtime::doctor::internal
