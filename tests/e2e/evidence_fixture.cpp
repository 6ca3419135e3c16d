/*
 * Opens the store under a project's root for writing, finds the project that the root belongs to
 * and records one locally verified report at the revision just read. The three steps run in that
 * order because each needs the result of the one before. The first that fails ends the call with
 * its display text, so an empty result means that the evidence was recorded.
 */
#include "evidence_fixture.hpp"

#include "core/hash.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

std::string record_report_evidence(const std::filesystem::path& root, const std::string& work,
                                   const std::string& key, const std::string& locator,
                                   const std::string& report, const std::string& source_sha) {
  namespace store = kiv::store;
  auto opened = store::opening::open_for_write(root / ".kiv" / "state.db");
  if (!opened) return opened.error().display();
  auto project = store::sources::find_project_by_root(*opened, root);
  if (!project) return project.error().display();
  // The digest is taken from the bytes of `report`; nothing here writes a file at `locator`, so a
  // caller that needs one must put the same bytes there.
  auto recorded = store::evidence::record_evidence(*opened, project->id, project->project_revision,
                                                   {.external_key = key,
                                                    .work_item_key = work,
                                                    .evidence_type = "verification_report",
                                                    .level = kiv::core::EvidenceLevel::LocallyVerified,
                                                    .summary = "Verification report of " + work,
                                                    .locator = locator,
                                                    .sha256 = kiv::core::hash::sha256_hex(report),
                                                    .source_sha = source_sha,
                                                    .command = "make test",
                                                    .scope = {"src"},
                                                    .verified_at = 1700000000000});
  return recorded ? std::string() : recorded.error().display();
}
