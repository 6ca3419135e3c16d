/*
 * Runs the assess and manage handlers for the command line and prints their results as JSON.
 * Assessment goes through a snapshot: it must come from a complete refresh, and its revision is
 * checked again after the handler has run. Manage reads and decodes the request file before it
 * resolves the root and opens the store for writing, so a malformed request fails with no store
 * opened.
 */
#include "kiv/work/work_management.hpp"

#include <filesystem>
#include <string>

#include "core/codec/record.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/management/assessment.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/opened_write.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline work {

using runtime::operations::Operation;

core::Status run_work_assess(Frame& frame, const runtime::management::AssessInput& input,
                             runtime::operations::HandlerOf<Operation::WorkAssess> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, false));
  KIV_TRY(require_source_refresh(read));
  KIV_TRY_ASSIGN(core::Json assessment, handler(opened_read(read), input));
  KIV_TRY(verify_snapshot_revision(read));
  core::Json metadata = read_metadata_json(read);
  // Where both objects have a key, the read's value replaces the assessment's.
  for (auto& [key, value] : metadata.items()) assessment[key] = std::move(value);
  return emit_output(frame.out, assessment, {}, true);
}

core::Status run_work_manage(Frame& frame, const runtime::management::ManageInput& input,
                             runtime::operations::HandlerOf<Operation::WorkManage> handler) {
  // A relative file is the project argument's, not the working directory's.
  const std::filesystem::path project(frame.globals.project);
  // With an absolute input, the path join drops the project part and takes the input as given.
  KIV_TRY_ASSIGN(
      const std::string bytes,
      source::access::read_input_file(project / input.input, runtime::management::kMaxManageInputBytes,
                                      project / ".kiv" / "state.db"));
  // A decoding failure is reported as the fixed list of required fields together with the
  // decoder's own error.
  auto request = core::codec::read_text<runtime::management::ManageWorkRequest>(bytes);
  if (!request)
    return core::fail(core::codec::mismatch_error(std::string(kManageInputInvalid), request.error()));

  KIV_TRY_ASSIGN(const std::filesystem::path runtime_dir,
                 resolve_project_root(frame.globals.project, RootMode::Read));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(runtime_dir / "state.db"));
  KIV_TRY_ASSIGN(const core::Json result, handler(store, frame.globals.project, *request));
  return emit_output(frame.out, result, {}, true);
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
