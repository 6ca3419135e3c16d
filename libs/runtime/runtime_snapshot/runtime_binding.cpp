/*
 * Describes what a project is running on: its store record, the executing program, the schema
 * version, and fingerprints of configuration and sources. The project lookup, the integrity check
 * and the source capture share one store handle, and a failure in any step returns an error
 * without a partial binding.
 */
#include "runtime/runtime_snapshot/runtime_binding.hpp"

#include "core/hash.hpp"
#include "runtime/runtime_snapshot/runtime_capture.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

// Bounds the configuration text, which is held whole in memory to be hashed.
constexpr uint64_t kConfigurationCap = 65536;

}  // namespace

core::Result<Binding> check_binding(const fs::path& root, const fs::path& state_directory) {
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                 store::opening::open_read_in_place(state_directory / "state.db"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, source::project::find_project_by_root(copy, root));
  // The integrity check reads the whole store: the capture of the sources goes on beside it, its verdict
  // still told first.
  store::opening::DiagnosisBeside checked(copy);
  // The result stays unchecked here: returning its error now would report a damaged store as a
  // failed capture.
  core::Result<SourceCapture> captured = capture_sources(copy, root);
  KIV_TRY_ASSIGN(const auto diagnosis, checked.verdict());
  // The line above passes on a check that could not finish; this one refuses a store whose check
  // finished and found damage.
  if (!diagnosis.ok) return core::fail(core::Error::storage("snapshot database integrity check failed"));
  KIV_TRY_ASSIGN(SourceCapture capture, std::move(captured));
  KIV_TRY_ASSIGN(Program program, executing_program());
  KIV_TRY_ASSIGN(const std::string configuration,
                 read_bounded_file(state_directory / std::string(kProjectConfiguration), kConfigurationCap));
  Binding binding{.project = std::move(project),
                  .program = std::move(program),
                  .schema_version = diagnosis.schema_version,
                  .configuration_fingerprint = core::hash::sha256_fingerprint(configuration),
                  .source_state_fingerprint = std::move(capture.source_state_fingerprint),
                  .sources = {}};
  // Just the rows are kept; the rest of each captured source goes away with `capture`.
  for (CapturedSource& source : capture.sources) binding.sources.push_back(std::move(source.row));
  return binding;
}

}  // namespace kiv::runtime::runtime_snapshot
