// The planned files of a source batch: the lock names that keep concurrent
// writers of those files apart, the plan file that recovery reads back, and
// the state each planned file is found in when a pending batch is inspected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "source/manifest/manifest.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::batch {

// One planned file of a batch.
struct FilePlan {
  std::string path;  // absolute
  store::records::Source source;
  source::manifest::SourceSpec spec;
  std::string before_fingerprint;  // "sha256:" + 64 hex
  std::string after_fingerprint;   // "sha256:" + 64 hex
  bool operator==(const FilePlan&) const = default;
};

// The lock names of a batch in ascending byte order, without duplicates: one
// "<source id>.lock" per source and one "document-path-<hex>.lock" per path,
// the hex being the SHA-256 of the path's text (invalid UTF-8 as U+FFFD).
// Every batch takes its locks in this one order, so two batches never wait on
// each other crosswise.
std::vector<std::string> build_lock_names(const std::vector<FilePlan>& plans);

// "after", "before" or "externally_changed" for each pair of a current
// fingerprint and its plan (as many as the shorter list has). An unchanged
// file, whose before and after are equal, counts as "after".
std::vector<std::string> classify_file_states(const std::vector<std::string>& current_fingerprints,
                                              const std::vector<FilePlan>& plans);

// The current fingerprint of each planned file, in plan order, read through
// its source's one current manifest mapping. SourceConflict "batch source
// mapping changed" when that mapping now reads another file, a Git revision,
// or has other mapping settings; load and read errors pass through.
core::Result<std::vector<std::string>> observe_file_plan_fingerprint(
    const std::filesystem::path& project_root, const std::vector<FilePlan>& plans);

// Publishes "plan.json" whole in the open mutation directory (it must not
// exist yet) and flushes both the file and the directory, so a crash never
// leaves a part of the plan that recovery relies on, and after a successful
// return cannot lose it. Errors are Io.
core::Status write_plan_file(int mutation_directory, std::string_view plan);

}  // namespace kiv::runtime::batch
