// What every preparer of a source edit shares: the source as loaded for the edit, the prepared
// before/after pair that the mutation protocol writes, and the test that keeps runtime-owned
// files out of reach.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/mutation/write_plan.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::editing {

// A registered source loaded for an edit: its one current manifest entry, the resolved file path
// (none for a Git object, which is never written) and the snapshot as read.
struct LoadedSource {
  manifest::SourceSpec spec;
  std::optional<std::string> file_path;
  locator::SourceSnapshot snapshot;
};

// The facts of a registered source row that the preparers check before reading the file.
struct RegisteredSource {
  projection::SourceRecord row;
  std::string domain;
  std::string adapter;
  core::SourceFreshness freshness = core::SourceFreshness::Stale;
  std::string fingerprint;
};

// Loads the registered source an edit targets; the proposal source checks supply it.
using SourceLoader = std::function<core::Result<LoadedSource>()>;

// A prepared edit of one source file: the snapshot read, the snapshot to write (same locator,
// new bytes and fingerprint, no review) and the plan that binds them.
struct PreparedSourceWrite {
  std::string path;
  locator::SourceSnapshot before;
  locator::SourceSnapshot after;
  core::mutation::MutationWritePlan plan;
};

// Each caller's own refusal texts for the ledger preflight below.
struct PreflightTexts {
  std::string_view unsuitable;  // MutationUnsupported: not a registered YAML or Markdown ledger
  std::string_view stale;       // SourceStale
  std::string_view git;         // MutationUnsupported
  std::string_view runtime;     // RuleViolation
  std::string_view changed;     // SourceConflict
};

// Checks a ledger row (domain "ledger", a YAML or Markdown ledger adapter, fresh), loads it once,
// and refuses Git objects, runtime-owned files under the project's `.kiv` and a file changed since
// indexing.
core::Result<LoadedSource> load_writable_ledger(std::string_view project_root, const RegisteredSource& source,
                                                const SourceLoader& load, const PreflightTexts& texts);

// The after snapshot of `before` with `bytes`.
locator::SourceSnapshot after_snapshot(const locator::SourceSnapshot& before, std::string bytes);

// Whether `path` is a runtime-owned file: inside the `.kiv` directory of the canonical project
// root, compared component by component, and not one of the owned intake source files, which
// are written like any source. An unresolvable root is an Io error.
core::Result<bool> is_runtime_file(std::string_view project_root, std::string_view path);

}  // namespace kiv::source::editing
