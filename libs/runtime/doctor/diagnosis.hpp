// The doctor: a read-only diagnosis of whether a project's state is
// consistent. It checks the database, runs the store's runtime inspection,
// compares the manifest's source selection with the indexed sources, re-reads
// the sources and registered artifacts within byte caps, reads the host save
// receipts for saves left pending, and reports what it found as findings. It never refreshes, migrates,
// completes, deletes or repairs anything of the project, and takes no lock of its own. What killed commands
// of this program left of their own temporary files, which no running process owns, it sweeps as the next
// write would (under the store's shared lease for that moment) and names, each removal an info finding.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"

namespace kiv::runtime::doctor {

inline constexpr uint64_t kMaxArtifactReadCap = 1073741824;

// The report on the project at `project_root` whose store is `database`,
// hashing each registered artifact up to `artifact_read_cap` bytes. Problems
// of the project are findings; only a diagnosis that cannot run fails: a cap
// outside 1..1073741824 (refused before the database is opened), a database
// that cannot be opened for diagnosis, the clock, the project root, the
// runtime inspection, the source or artifact listings, the final project read.
core::Result<DoctorReport> diagnose_project(const std::filesystem::path& project_root,
                                            const std::filesystem::path& database,
                                            uint64_t artifact_read_cap);

}  // namespace kiv::runtime::doctor
