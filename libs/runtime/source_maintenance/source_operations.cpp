#include "runtime/source_maintenance/source_operations.hpp"

#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "store/catalog/paging_cursors.hpp"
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
  if (text.empty() || path.has_root_path()) return false;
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
  KIV_TRY_ASSIGN(platform::UniqueFd file, source::access::open_exact_file(root / baseline));
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_at_most(file.get(), kBaselineCap + 1));
  if (bytes.size() > kBaselineCap) return core::fail(Error::budget_exceeded(kBaselineCap + 1, kBaselineCap));
  return core::codec::read_text<source::inventory::FileInventory>(bytes);
}

}  // namespace

core::Result<InventoryReport> take_inventory(const fs::path& root, const SourceInventoryArgs& input) {
  KIV_TRY_ASSIGN(source::inventory::FileInventory current,
                 source::inventory::build_inventory(root, input.includes, input.exclude_globs));
  if (!input.baseline) return InventoryReport{std::move(current), std::nullopt};
  KIV_TRY_ASSIGN(const source::inventory::FileInventory baseline, read_baseline(root, *input.baseline));
  KIV_TRY_ASSIGN(source::inventory::FileInventoryDiff diff,
                 source::inventory::diff_inventories(baseline, current));
  return InventoryReport{std::move(current), std::move(diff)};
}

core::Result<SourceListing> list_sources(const OpenedRead& read, const source::manifest::Manifest& manifest,
                                         const SourceListArgs&) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(read.store, read.project.id));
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
  if (window.limit < 1 || window.limit > 100) {
    return core::fail(Error::invalid_input("source change limit must be 1..100"));
  }
  if (!window.cursor) return std::optional<store::catalog::EventCursor>();
  auto read_back = core::codec::read_text<store::catalog::EventCursor>(*window.cursor);
  if (!read_back) return core::fail(Error::invalid_input("invalid source event cursor JSON"));
  return std::optional<store::catalog::EventCursor>(std::move(*read_back));
}

core::Result<SourceChanges> source_changes(const OpenedRead& read, const events::HistoryWindow& window) {
  KIV_TRY_ASSIGN(std::optional<store::catalog::EventCursor> cursor, change_window_cursor(window));
  const uint64_t through = window.through_revision.value_or(read.project.project_revision);
  const store::catalog::EventPageQuery query{.cursor = std::move(cursor),
                                             .through_revision = through,
                                             .after_revision = window.after_revision,
                                             .limit = window.limit};
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_for_view(read.store, read.project.id, query));
  KIV_TRY_ASSIGN(std::vector<store::records::Source> pending,
                 store::sources::list_active_sources(read.store, read.project.id));
  std::erase_if(pending, [](const store::records::Source& source) {
    return source.freshness == core::SourceFreshness::Fresh;
  });
  return SourceChanges{through, std::move(page), std::move(pending)};
}

}  // namespace kiv::runtime::source_maintenance
