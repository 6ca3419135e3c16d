#include "runtime/runtime_snapshot/runtime_binding.hpp"

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "runtime/runtime_snapshot/runtime_capture.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kConfigurationCap = 65536;

core::Json project_value(const store::sources::ProjectRecord& project) {
  return core::Json{
      {"id", project.id},
      {"external_key", project.external_key},
      {"name", project.name},
      {"root", project.root},
      {"authority_mode", "source_first"},  // the only mode the store accepts
      {"current_branch_id",
       project.current_branch_id ? core::Json(*project.current_branch_id) : core::Json()},
      {"project_revision", project.project_revision},
  };
}

}  // namespace

core::Result<core::Json> check_binding(const fs::path& root, const fs::path& state_directory) {
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                 store::opening::open_read_snapshot(state_directory / "state.db", kPayloadCap));
  KIV_TRY_ASSIGN(const auto project, store::sources::find_project_by_root(copy, root));
  KIV_TRY_ASSIGN(const auto diagnosis, store::opening::doctor_check(copy.connection));
  if (!diagnosis.ok) return core::fail(core::Error::storage("snapshot database integrity check failed"));
  KIV_TRY_ASSIGN(const SourceCapture capture, capture_sources(copy, root));
  KIV_TRY_ASSIGN(const ProgramCopy program, executing_program_identity());
  KIV_TRY_ASSIGN(const std::string configuration,
                 read_bounded_file(state_directory / std::string(kProjectConfiguration), kConfigurationCap));
  core::Json sources = core::Json::array();
  for (const CapturedSource& source : capture.sources) sources.push_back(core::codec::to_json(source.row));
  core::Json report{
      {"configuration_fingerprint", core::hash::sha256_fingerprint(configuration)},
      {"management_binding_rewritten", false},
      {"program", core::codec::to_json(program.program)},
      {"project", project_value(project)},
      {"read_only", true},
      {"schema_version", diagnosis.schema_version},
      {"source_currentness_verified", true},
      {"source_state_fingerprint", capture.source_state_fingerprint},
      {"sources", std::move(sources)},
      {"version", kFormatVersion},
  };
  if (!core::json::texts_are_utf8(report))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return report;
}

}  // namespace kiv::runtime::runtime_snapshot
