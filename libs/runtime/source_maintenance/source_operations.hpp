// The `source` operations of the command line that read or refresh the
// registered sources: the file inventory (no store), the stored source list,
// the availability scan, the window of source change receipts and one source
// with a verified copy of its bytes. Each takes what its program opened and
// returns what it found; the program prints it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "runtime/events/history_inputs.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "source/inventory/file_inventory.hpp"
#include "source/manifest/manifest.hpp"
#include "store/catalog/event_page.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::source_maintenance {

// The inventory of the project's files now and, when a baseline was named,
// how it differs from that baseline.
struct InventoryReport {
  source::inventory::FileInventory current;
  std::optional<source::inventory::FileInventoryDiff> diff;
};

// The inventory of the canonical `root` for `input`; its baseline, a
// project-relative file of at most 16 MiB, is read back and compared.
// RuleViolation "inventory baseline must be a project-relative file" for
// any other baseline path.
core::Result<InventoryReport> take_inventory(const std::filesystem::path& root,
                                             const SourceInventoryArgs& input);

// The manifest's mappings beside the sources the store holds as active.
struct SourceListing {
  std::vector<source::manifest::SourceSpec> mappings;
  std::vector<store::records::Source> sources;
};
core::Result<SourceListing> list_sources(const OpenedRead& read, const source::manifest::Manifest& manifest,
                                         const SourceListArgs& input);

// Every source of the manifest observed again under the source lock, nothing
// parsed; an incomplete scan is a summary that is not `ok`, not an error.
core::Result<core::records::ProjectionSummary> scan_sources(store::opening::StoreHandle& store,
                                                            const std::filesystem::path& root,
                                                            const source::manifest::Manifest& manifest,
                                                            const SourceScanArgs& input);

// The cursor of a change window, read back; InvalidInput "source change
// limit must be 1..100" or "invalid source event cursor JSON".
core::Result<std::optional<store::catalog::EventCursor>> change_window_cursor(
    const events::HistoryWindow& window);

// One page of source events of the window and the active sources that are
// not fresh. `through_revision` is the window's upper bound: the one asked
// for, else the project's revision at the read.
struct SourceChanges {
  uint64_t through_revision = 0;
  store::catalog::EventPage page;
  std::vector<store::records::Source> pending;
};
core::Result<SourceChanges> source_changes(const OpenedRead& read, const events::HistoryWindow& window);

// The bytes of a source read now from the location it was indexed from and
// proven to be the indexed ones: the lines asked for, else the whole screened
// text.
struct SourceContent {
  struct LineRange {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  std::string text;
  std::string locator;             // the location read
  std::optional<LineRange> lines;  // the range asked for, when one was
};

struct ShownSource {
  store::sources::SourceWithState found;
  std::optional<SourceContent> content;  // only when asked for
};

// The source `input.reference` names (as resolve_source_reference), checked
// against the revision (RevisionConflict) and fingerprint (SourceConflict
// "source fingerprint differs from the supplied reference") the input
// expects, and its content when asked for: the read limit's InvalidInput;
// SourceUnavailable for a retired source or one the manifest no longer maps;
// SourceConflict when its bytes changed since indexing; InvalidInput "both
// start and end lines are required" for half a line range.
core::Result<ShownSource> show_source(const OpenedRead& read, const SourceRead& input);

}  // namespace kiv::runtime::source_maintenance
