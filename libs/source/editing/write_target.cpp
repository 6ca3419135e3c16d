/*
 * Decides whether a registered ledger may be edited and builds the snapshot an edit will write.
 * load_writable_ledger checks the row, runs the caller's loader once, then checks the result,
 * using is_runtime_file for the path. Each refusal carries the caller's own text.
 */
#include "source/editing/write_target.hpp"

#include <filesystem>

#include "core/hash.hpp"
#include "source/manifest/intake_files.hpp"

namespace kiv::source::editing {

namespace fs = std::filesystem;

locator::SourceSnapshot after_snapshot(const locator::SourceSnapshot& before, std::string bytes) {
  locator::SourceSnapshot after;
  after.locator = before.locator;
  // Hash before the move on the next line, which leaves bytes unspecified.
  after.fingerprint = core::hash::sha256_fingerprint(bytes);
  after.bytes = std::move(bytes);
  return after;
}

core::Result<bool> is_runtime_file(std::string_view project_root, std::string_view path) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(project_root), ec);
  if (ec) return std::unexpected(core::Error::io(ec.message()));
  fs::path runtime = root / ".kiv";
  fs::path file = fs::path(path).lexically_normal();
  auto r = runtime.begin();
  auto f = file.begin();
  // Comparing whole components keeps /p/.kiv-old outside /p/.kiv, which a plain string prefix test
  // would not.
  for (; r != runtime.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return false;
  // The documents init writes for the project to edit are its sources, not runtime state.
  fs::path inside(".kiv");
  // Rebuilds the path relative to the project root for the intake check: /p/.kiv/a/b becomes
  // .kiv/a/b.
  for (; f != file.end(); ++f) inside /= *f;
  return !manifest::is_owned_intake_file(inside.generic_string());
}

core::Result<LoadedSource> load_writable_ledger(std::string_view project_root, const RegisteredSource& source,
                                                const SourceLoader& load, const PreflightTexts& texts) {
  using core::Error;
  bool ledger_adapter = source.adapter == "yaml-ledger-v1" || source.adapter == "markdown-ledger-v1";
  if (source.domain != "ledger" || !ledger_adapter)
    return std::unexpected(Error::mutation_unsupported(std::string(texts.unsuitable)));
  if (source.freshness != core::SourceFreshness::Fresh)
    return std::unexpected(Error::source_stale(std::string(texts.stale)));
  KIV_TRY_ASSIGN(LoadedSource loaded, load());
  // This must precede the runtime check, which dereferences file_path.
  if (!loaded.file_path) return std::unexpected(Error::mutation_unsupported(std::string(texts.git)));
  KIV_TRY_ASSIGN(bool runtime, is_runtime_file(project_root, *loaded.file_path));
  if (runtime) return std::unexpected(Error::rule_violation(std::string(texts.runtime)));
  // Compares the bytes just read with the fingerprint in the row, so an edit never starts from
  // content that was not indexed.
  if (loaded.snapshot.fingerprint != source.fingerprint)
    return std::unexpected(Error::source_conflict(std::string(texts.changed)));
  return loaded;
}

}  // namespace kiv::source::editing
