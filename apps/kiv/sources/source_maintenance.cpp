/*
 * Runs the four maintenance subcommands: each resolves the project, calls the handler it was given
 * and prints the result as text or JSON. The file inventory needs just the project root, and the
 * source list adds the manifest and a read of the current project. Scan and reindex share
 * open_index_target for their input and print_index_summary for their output, so they differ in
 * the handler alone. A step that fails ends the command with its error, so the order of the steps
 * decides which error the user sees.
 */
#include "kiv/sources/source_maintenance.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/onboarding/scan_text.hpp"
#include "runtime/read_opening.hpp"
#include "source/inventory/file_inventory.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::cli::inline sources {

namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;

// Changed leaves the switch by break, so the return after it serves that kind and every path
// returns a word. With no default label, a compiler can still warn when a new kind is not handled.
std::string_view change_word(source::inventory::ChangeKind kind) {
  switch (kind) {
    case source::inventory::ChangeKind::Added:
      return "Added";
    case source::inventory::ChangeKind::Missing:
      return "Missing";
    case source::inventory::ChangeKind::Changed:
      break;
  }
  return "Changed";
}

// What scan and reindex run on: the project root, its manifest and the store
// opened for migration (made when missing).
struct IndexTarget {
  fs::path root;
  source::manifest::Manifest manifest;
  store::opening::StoreHandle store;
};

// The manifest is loaded before the store is opened, so a manifest that cannot be loaded ends the
// command before a missing store is made. The project option is resolved twice: `root` is the
// folder whose manifest is loaded and which the handlers receive, `runtime` is the folder that
// holds state.db.
core::Result<IndexTarget> open_index_target(const Frame& frame) {
  KIV_TRY_ASSIGN(fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(const fs::path runtime, resolve_project_root(frame.globals.project, RootMode::Read));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_indexing_store(runtime / "state.db"));
  return IndexTarget{std::move(root), std::move(manifest), std::move(store)};
}

// The run's summary printed, then SourceStale when it did not complete.
core::Status print_index_summary(Frame& frame, const core::records::ProjectionSummary& summary) {
  // Printing comes before the check of `ok`: the error only tells the user to inspect the reported
  // issues, so the summary must already be out. If printing itself fails, that error is returned
  // instead.
  KIV_TRY(emit_output(frame.out, core::codec::to_json(summary),
                      without_final_newline(onboarding::render_source_text(summary)), frame.globals.json));
  if (!summary.ok)
    return core::fail(Error::source_stale("source operation incomplete; inspect reported issues"));
  return {};
}

}  // namespace

// Has two outputs, chosen by whether the handler returned a diff: the current inventory, or the
// changes. The JSON form follows the same choice, so a consumer gets either an inventory or a
// diff.
core::Status run_source_inventory(Frame& frame, const SourceInventoryArgs& args,
                                  HandlerOf<Operation::SourceInventory> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::source_maintenance::InventoryReport report, handler(root, args));
  if (!report.diff) {
    const source::inventory::FileInventory& current = report.current;
    return emit_output(
        frame.out, core::codec::to_json(current),
        fmt::format("File inventory: {} files; digest {}", current.files.size(), current.digest),
        frame.globals.json);
  }
  // The header takes its totals from the diff and not from the lines printed below it, because
  // some changes can be omitted from the list.
  const source::inventory::FileInventoryDiff& diff = *report.diff;
  std::string text = fmt::format("File inventory fresh: {}; changed paths: {} ({} omitted)", diff.fresh,
                                 diff.total_changes, diff.omitted_changes);
  // The line feed leads each entry, so the text ends without one, and with no changes the header
  // stands alone.
  for (const auto& change : diff.changes)
    text += fmt::format("\n{}: {}", change_word(change.kind), change.path);
  return emit_output(frame.out, core::codec::to_json(diff), text, frame.globals.json);
}

// The manifest is loaded before the project is opened for reading, and the handler needs both. The
// listing shows recorded freshness, which is why text and JSON both say what it is based on.
core::Status run_source_list(Frame& frame, const SourceListArgs& args,
                             HandlerOf<Operation::SourceList> handler) {
  KIV_TRY_ASSIGN(const fs::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::source_maintenance::SourceListing listing,
                 handler(opened_read(read), manifest, args));
  std::string text = "Sources at last observation; use source scan to refresh:";
  for (const auto& source : listing.sources) {
    text += fmt::format("\n{} {} {} r{} {}", source.domain, source.role,
                        core::codec::enum_name(source.freshness), source.revision, source.locator);
  }
  // The listing holds only mappings and sources. The project ID and revision come from the read,
  // so a consumer can tell which revision the list belongs to.
  const Json value = Json{{"freshness_basis", "last_scan_or_index"},
                          {"mappings", core::codec::to_json(listing.mappings)},
                          {"project_id", read.project.id},
                          {"project_revision", read.project.project_revision},
                          {"sources", core::codec::to_json(listing.sources)}};
  return emit_output(frame.out, value, text, frame.globals.json);
}

// `target` is a local that owns the store, so the store stays open until the summary has been
// printed.
core::Status run_source_scan(Frame& frame, const SourceScanArgs& args,
                             HandlerOf<Operation::SourceScan> handler) {
  KIV_TRY_ASSIGN(IndexTarget target, open_index_target(frame));
  KIV_TRY_ASSIGN(const core::records::ProjectionSummary summary,
                 handler(target.store, target.root, target.manifest, args));
  return print_index_summary(frame, summary);
}

core::Status run_source_reindex(Frame& frame, const SourceReindexArgs& args,
                                HandlerOf<Operation::SourceReindex> handler) {
  KIV_TRY_ASSIGN(IndexTarget target, open_index_target(frame));
  KIV_TRY_ASSIGN(const core::records::ProjectionSummary summary,
                 handler(target.store, target.root, target.manifest, args));
  return print_index_summary(frame, summary);
}

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
