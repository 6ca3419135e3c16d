/*
 * Carries out the source commands that take an inventory, list, scan, follow changes and show one
 * source. Most combine a store query with what the manifest or the files say now. Content is the
 * strictest path: show_source resolves the reference and compares the expected revision and
 * fingerprint, source_content rejects retired sources, and indexed_snapshot finds the file again
 * through the manifest and compares its bytes with the index. Errors return at once, so cheap
 * checks stand before file reads.
 */
#include "runtime/source_maintenance/source_operations.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "platform/regular_file.hpp"
#include "runtime/read_limit.hpp"
#include "runtime/source_reference.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "store/catalog/paging_cursors.hpp"
#include "store/opening/store_files.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::source_maintenance {
namespace {

namespace fs = std::filesystem;
using core::Error;

// A baseline larger than this is refused; one byte more is read to tell.
constexpr uint64_t kBaselineCap = 16777216;

// Plain components only: no root, ".", ".." or empty names.
bool is_plain_relative(const std::string& text) {
  const fs::path path(text);
  // An empty path has no components, so the loop below would let it through; it is refused here.
  if (text.empty() || path.has_root_path()) return false;
  // The test works on the text alone. "docs/base.json" passes, "a/../b" fails on its middle part,
  // and "docs/" fails because a trailing slash gives an empty last component.
  for (const fs::path& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

core::Result<source::inventory::FileInventory> read_baseline(const fs::path& root,
                                                             const std::string& baseline) {
  if (!is_plain_relative(baseline))
    return core::fail(Error::rule_violation("inventory baseline must be a project-relative file"));
  const fs::path path = root / baseline;
  // Declared ahead of the branches so that both ways of reading end in the same handling of
  // refusals below.
  platform::FileRead<std::string> bytes;
  if (store::opening::is_store_file(root / ".kiv" / "state.db", path)) {
    // One of the store's files is read by a child: this process's close would release SQLite's locks on it.
    KIV_TRY_ASSIGN(bytes, source::access::read_exact_file_in_child(path, source::access::path_label(path),
                                                                   kBaselineCap));
    // As the exact open refuses a file it cannot open.
    if (!bytes && bytes.error().reason == platform::FileReadRefusal::Reason::Unopened)
      return core::fail(source::access::exact_open_error(path, bytes.error().error));
  } else {
    KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(path));
    bytes = platform::read_regular_descriptor(file.get(), kBaselineCap);
  }
  // The real size is unknown, as reading stops one byte past the cap, so the error reports
  // 16777217 against 16777216, the smallest size that proves the excess.
  if (!bytes && bytes.error().reason == platform::FileReadRefusal::Reason::TooLarge)
    return core::fail(Error::budget_exceeded(kBaselineCap + 1, kBaselineCap));
  // The remaining refusals name the file as the caller wrote it, not by its joined path.
  if (!bytes) return core::fail(platform::file_read_error(baseline, bytes.error(), kBaselineCap));
  return core::codec::read_text<source::inventory::FileInventory>(*bytes);
}

constexpr std::string_view kRetiredContent =
    "retired source retains metadata and history; content requires a current source registration";
constexpr std::string_view kNotRegisteredForContent = "source is no longer registered for content reads";
constexpr std::string_view kBytesChanged =
    "source bytes changed since indexing; reindex and obtain a new reference";

// The location of the manifest that the source was indexed from, read now
// under the adapter's cap and the caller's, and proven to be the bytes the
// source was indexed with.
core::Result<source::locator::SourceSnapshot> indexed_snapshot(const fs::path& root,
                                                               const store::records::Source& source,
                                                               uint64_t max_bytes) {
  // The manifest is loaded again here, so a source dropped from it since indexing is not found
  // below.
  KIV_TRY_ASSIGN(const source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  for (const source::manifest::SourceSpec& spec : manifest.sources) {
    // The specs are walked in manifest order, and a failure in one of them ends the search even if
    // a later spec holds the source.
    KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                   source::adapters::adapter_for_id(spec.adapter));
    KIV_TRY_ASSIGN(auto locations, adapter->resolve_locations(root, manifest, spec));
    // Keyed as the indexer keys them, so the text found is the source's locator.
    KIV_TRY_ASSIGN(const auto keyed,
                   source::decisions::directory_source_mapping(std::move(locations), root, manifest, spec));
    for (const auto& [location, key] : keyed) {
      if (key != source.locator) continue;
      // The smaller limit wins: an adapter cap of 1000000 with a caller limit of 65536 reads at
      // most 65536 bytes.
      const uint64_t cap = std::min<uint64_t>(adapter->read_cap(), max_bytes);
      KIV_TRY_ASSIGN(source::locator::SourceSnapshot snapshot,
                     source::locator::load_source_snapshot(location, root, cap));
      // The snapshot is compared before it is returned, so callers never get text that differs
      // from what the index describes.
      if (snapshot.fingerprint != source.fingerprint) {
        return core::fail(Error::source_conflict(std::string(kBytesChanged)));
      }
      return snapshot;
    }
  }
  // Reached when no location of the current manifest maps to the source's locator.
  return core::fail(Error::source_unavailable(std::string(kNotRegisteredForContent)));
}

core::Result<SourceContent> source_content(const OpenedRead& read,
                                           const store::sources::SourceWithState& found,
                                           const SourceRead& input) {
  // The limit and the active flag are tested before the manifest or a file is touched.
  KIV_TRY(check_read_limit(0, input.max_bytes));
  if (!found.active) return core::fail(Error::source_unavailable(std::string(kRetiredContent)));
  KIV_TRY_ASSIGN(const source::locator::SourceSnapshot snapshot,
                 indexed_snapshot(read.root, found.source, input.max_bytes));
  // True when exactly one end of the range is given. Start 3 without an end is refused; both or
  // neither go on.
  if (input.start_line.has_value() != input.end_line.has_value()) {
    return core::fail(Error::invalid_input("both start and end lines are required"));
  }
  SourceContent content{.locator = snapshot.locator};
  std::string_view text;
  // Testing the start is enough, because the check above makes sure the end is present too.
  if (input.start_line) {
    KIV_TRY_ASSIGN(text, source::locator::section_text(snapshot, *input.start_line, *input.end_line));
    content.lines = SourceContent::LineRange{*input.start_line, *input.end_line};
  } else {
    KIV_TRY_ASSIGN(text, source::locator::screened_text(snapshot));
  }
  // Copies the text out of the view, since the snapshot it was taken from ends with this call.
  content.text = std::string(text);
  return content;
}

}  // namespace

core::Result<InventoryReport> take_inventory(const fs::path& root, const SourceInventoryArgs& input) {
  KIV_TRY_ASSIGN(source::inventory::FileInventory current,
                 source::inventory::build_inventory(root, input.includes, input.exclude_globs));
  // An absent diff means no baseline was named, which differs from a diff that found no changes.
  if (!input.baseline) return InventoryReport{std::move(current), std::nullopt};
  KIV_TRY_ASSIGN(const source::inventory::FileInventory baseline, read_baseline(root, *input.baseline));
  // The baseline goes first and the present inventory second; swapping them would reverse the
  // direction of the diff. It must also run before current is moved into the report.
  KIV_TRY_ASSIGN(source::inventory::FileInventoryDiff diff,
                 source::inventory::diff_inventories(baseline, current));
  return InventoryReport{std::move(current), std::move(diff)};
}

core::Result<SourceListing> list_sources(const OpenedRead& read, const source::manifest::Manifest& manifest,
                                         const SourceListArgs&) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(read.store, read.project.id));
  // The manifest's entries and the store's active records are returned side by side, without being
  // matched to each other.
  return SourceListing{manifest.sources, std::move(sources)};
}

core::Result<core::records::ProjectionSummary> scan_sources(store::opening::StoreHandle& store,
                                                            const fs::path& root,
                                                            const source::manifest::Manifest& manifest,
                                                            const SourceScanArgs&) {
  return source::indexer::index_sources_locked(store, root, manifest);
}

core::Result<std::optional<store::catalog::EventCursor>> change_window_cursor(
    const events::HistoryWindow& window) {
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused, before the cursor is looked at.
  if (window.limit < 1 || window.limit > 100) {
    return core::fail(Error::invalid_input("source change limit must be 1..100"));
  }
  if (!window.cursor) return std::optional<store::catalog::EventCursor>();
  auto read_back = core::codec::read_text<store::catalog::EventCursor>(*window.cursor);
  // The codec's own error is replaced by one fixed message, so a malformed cursor is reported as
  // invalid input whatever was wrong with it.
  if (!read_back) return core::fail(Error::invalid_input("invalid source event cursor JSON"));
  return std::optional<store::catalog::EventCursor>(std::move(*read_back));
}

core::Result<SourceChanges> source_changes(const OpenedRead& read, const events::HistoryWindow& window) {
  KIV_TRY_ASSIGN(std::optional<store::catalog::EventCursor> cursor, change_window_cursor(window));
  // Without an upper bound the project's revision in this read is used. At revision 42 the window
  // ends at 42, and the value is returned so that a caller can keep the same bound for later pages
  // while new events arrive.
  const uint64_t through = window.through_revision.value_or(read.project.project_revision);
  const store::catalog::EventPageQuery query{.cursor = std::move(cursor),
                                             .through_revision = through,
                                             .after_revision = window.after_revision,
                                             .limit = window.limit};
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_for_view(read.store, read.project.id, query));
  KIV_TRY_ASSIGN(std::vector<store::records::Source> pending,
                 store::sources::list_active_sources(read.store, read.project.id));
  // What is left are the active sources whose index entry is not fresh. They show the present
  // state and are not limited by the window's revisions or cursor.
  std::erase_if(pending, [](const store::records::Source& source) {
    return source.freshness == core::SourceFreshness::Fresh;
  });
  return SourceChanges{through, std::move(page), std::move(pending)};
}

core::Result<ShownSource> show_source(const OpenedRead& read, const SourceRead& input) {
  KIV_TRY_ASSIGN(store::sources::SourceWithState found, resolve_source_reference(read, input.reference));
  const store::records::Source& source = found.source;
  // Both expectations are optional and compared only when given; a supplied revision of 0 counts
  // as given. The revision is tested first, so a reference that is out of date in both ways
  // reports the revision conflict.
  if (input.source_revision && *input.source_revision != source.revision) {
    return core::fail(Error::revision_conflict(*input.source_revision, source.revision));
  }
  if (input.fingerprint && *input.fingerprint != source.fingerprint) {
    return core::fail(Error::source_conflict("source fingerprint differs from the supplied reference"));
  }
  // The name source refers into found, so the comparisons above have to finish before found is
  // moved; from here on shown.found is used.
  ShownSource shown{.found = std::move(found)};
  // Without the content flag no file is read and the active flag is not tested, so the metadata of
  // a retired source can still be shown.
  if (input.content) {
    KIV_TRY_ASSIGN(shown.content, source_content(read, shown.found, input));
  }
  return shown;
}

}  // namespace kiv::runtime::source_maintenance
