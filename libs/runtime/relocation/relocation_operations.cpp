/*
 * Answers the preview, accept, status and recovery requests for a source's relocation. The
 * receipt, kept under the plan's fingerprint, steers them: a status needs one, a recovery
 * continues from it, and an accept looks for one before it plans anything. An accept and a
 * recovery both end in apply_relocation, with the store open for writing and the source lock held.
 * An accept plans twice, once before the lock and once under it, and begins only if both plans
 * have the expected fingerprint.
 */
#include "runtime/relocation/relocation_operations.hpp"

#include <fmt/format.h>

#include <utility>

#include "runtime/onboarding/intake_plan.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/project_root.hpp"
#include "runtime/relocation/relocation_plan.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_lock.hpp"

namespace kiv::runtime::relocation {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;
using onboarding::member_or_null;
using store::sources::Source;

// NotFound "nothing is recorded for relocation FP" (with `more` after it) when
// no receipt of the relocation exists: an accept stopped before it made one
// left nothing to inspect or finish.
core::Status require_receipt(const fs::path& root, const std::string& fingerprint, std::string_view more) {
  KIV_TRY_ASSIGN(const bool recorded, has_relocation_receipt(root, fingerprint));
  if (!recorded)
    return core::fail(
        Error::not_found(fmt::format("nothing is recorded for relocation {}{}", fingerprint, more)));
  return {};
}

core::Result<RelocationStatus> relocation_status(const fs::path& root, const std::string& fingerprint) {
  KIV_TRY(require_receipt(root, fingerprint, ""));
  KIV_TRY_ASSIGN(Json receipt, read_relocation_receipt(root, fingerprint));
  // One opening in place serves the project's revision and the source's row, so both come from the
  // same committed state. The manifest and the marker are files read after it.
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot,
                 store::opening::open_read_in_place(root / ".kiv" / "state.db"));
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 source::project::find_project_by_root(snapshot, root));
  // The source as the plan recorded it. Only its ids are used, to check the project and to find
  // the row as it stands now.
  KIV_TRY_ASSIGN(const Source source, planned_source(member_or_null(receipt, "plan")));
  if (project.id != source.project_id)
    return core::fail(Error::source_conflict("relocation project identity changed"));
  KIV_TRY_ASSIGN(Source row, store::sources::find_active_source(snapshot, project.id, source.id));
  KIV_TRY_ASSIGN(const std::optional<std::string> manifest,
                 onboarding::read_optional_project_file(root, source::manifest::kManifestRelativePath,
                                                        kRelocationFileCap));
  KIV_TRY_ASSIGN(std::optional<std::string> marker, read_relocation_marker(root));
  return RelocationStatus{
      .receipt = std::move(receipt),
      .project_revision = project.project_revision,
      .source = std::move(row),
      .configuration_fingerprint = manifest ? std::optional(fingerprint_text(*manifest)) : std::nullopt,
      .pending_marker = std::move(marker)};
}

}  // namespace

core::Result<RelocationStatus> inspect_relocation(const fs::path& root, const RelocateStatusArgs& request) {
  return relocation_status(root, request.fingerprint);
}

core::Result<RecoveryOutcome> recover_relocation(const fs::path& root, const RelocateRecoverArgs& request) {
  KIV_TRY(require_receipt(root, request.fingerprint, "; nothing to recover"));
  KIV_TRY_ASSIGN(Json receipt, read_relocation_receipt(root, request.fingerprint));
  // A completed outcome is not enough to stop here: while the marker still exists, the run goes on
  // to apply_relocation. Only with the marker gone is the status answered, without a write opening
  // or the lock.
  if (member_or_null(receipt, "write_outcome") == Json("completed")) {
    KIV_TRY_ASSIGN(const std::optional<std::string> marker, read_relocation_marker(root));
    if (!marker) return relocation_status(root, request.fingerprint);
  }
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write_store(root / ".kiv" / "state.db"));
  // Declared after the store, so the guard is destroyed before the handle it was taken on.
  KIV_TRY_ASSIGN(const store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  return apply_relocation(root, request.fingerprint, std::move(receipt), store, lock);
}

core::Result<RelocationOutcome> preview_or_accept_relocation(const fs::path& root,
                                                             const fs::path& state_directory,
                                                             const RelocateArgs& request) {
  if (request.accept) {
    if (!request.expected_preview)
      return core::fail(Error::invalid_input("accept requires --expected-preview"));
    // Looked up before any planning, since a relocation already begun may have changed the
    // manifest and the source that a new plan would be checked against.
    KIV_TRY_ASSIGN(const bool recorded, has_relocation_receipt(root, *request.expected_preview));
    if (recorded) {
      KIV_TRY_ASSIGN(const Json receipt, read_relocation_receipt(root, *request.expected_preview));
      const Json& plan = member_or_null(receipt, "plan");
      // The fingerprint alone does not decide: a request to move the source to b.md that quotes
      // the fingerprint of a move to c.md is a conflict. A member missing from the receipt reads
      // as null and equals no string.
      if (member_or_null(member_or_null(plan, "source"), "id") != Json(request.source) ||
          member_or_null(plan, "to") != Json(request.to))
        return core::fail(Error::source_conflict("request arguments differ from the recorded relocation"));
      if (member_or_null(receipt, "write_outcome") == Json("completed"))
        return relocation_status(root, *request.expected_preview);
      return core::fail(Error::source_conflict(
          "relocation has a receipt; inspect relocate-status and use relocate-recover"));
    }
  }
  // Planned without the lock. This is the preview's whole answer, and it lets an accept with an
  // outdated fingerprint fail before the store is opened for writing.
  KIV_TRY_ASSIGN(Json preview, validate_relocation(root, request));
  if (!request.accept) return RelocationPreview{.plan = std::move(preview)};
  const std::string& expected = *request.expected_preview;
  KIV_TRY(onboarding::check_preview_fingerprint(preview, expected));

  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write_store(state_directory / "state.db"));
  KIV_TRY_ASSIGN(const store::sources::SourceLockGuard lock, store::sources::acquire_source_lock(store));
  // The plan under the lock is the one recorded, and it must still be the reviewed one.
  KIV_TRY_ASSIGN(const Json plan, validate_relocation(root, request));
  KIV_TRY(onboarding::check_preview_fingerprint(plan, expected));
  // Once the receipt exists, repeating the accept no longer applies anything; a run that stops
  // after this point is finished by recover_relocation.
  KIV_TRY_ASSIGN(Json receipt, begin_relocation(root, expected, plan));
  return apply_relocation(root, expected, std::move(receipt), store, lock);
}

}  // namespace kiv::runtime::relocation
