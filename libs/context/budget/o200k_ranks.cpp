#include "context/budget/o200k_ranks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "context/budget/o200k_table_builder.hpp"

namespace kiv::context::budget {

std::unique_ptr<O200kRanks> O200kRanks::parse(std::string_view file) {
  auto built = detail::build_o200k_tables(file);
  if (!built) return nullptr;
  auto data = std::make_shared<const detail::O200kTableData>(std::move(*built));
  auto table = std::make_unique<O200kRanks>(data->view());
  table->owned_ = std::move(data);
  return table;
}

std::size_t O200kRanks::memory_bytes() const {
  const std::size_t count = t_.count;
  std::size_t groups = 0;
  for (std::size_t i = 0; i < (1 << 16); ++i) {
    if (t_.short_index[i] != detail::kNoShortNode)
      groups = std::max<std::size_t>(groups, t_.short_index[i] + 1);
  }
  const detail::ShortNodeStart end = t_.short_starts[groups];
  const std::size_t short_bytes = (1 << 16) * sizeof(std::uint16_t) + groups * sizeof(detail::ShortNode) +
                                  (groups + 1) * sizeof(detail::ShortNodeStart) +
                                  end.triples * sizeof(std::uint32_t) +
                                  end.quads * (sizeof(std::uint16_t) + sizeof(std::uint32_t));
  return sizeof(*this) + (t_.slot_mask + 1) * sizeof(detail::RankSlot) + t_.token_offsets[count] +
         (count + 1 + (1 << 16) + 256) * sizeof(std::uint32_t) + count * sizeof(std::uint64_t) +
         2 * detail::kFilterBlocks * 64 + detail::kClassIndexSize * sizeof(std::uint16_t) + short_bytes;
}

namespace {

// Maps the pages of [p, p + bytes) in one call, where the kernel can.
void map_table_pages(const void* p, std::size_t bytes) {
#if defined(MADV_POPULATE_READ)
  const std::uintptr_t page = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

const O200kRanks& o200k_ranks() {
  static const O200kRanks table(detail::embedded_o200k_tables());
  return table;
}

// The linked tables are paged in as they are touched. Counting looks up the rank table and the
// filters at places all over them, so a process that counts some tens of kilobytes faults in most
// of them a block of pages at a time, each fault costing several microseconds; mapping the
// arrays that every count reads in one call costs a fraction of that. A process that counts a
// little never gets here and maps only what it touches.
void map_counting_tables() {
  static const bool mapped = [] {
    const detail::O200kTables& t = o200k_ranks().tables();
    map_table_pages(t.slots, (t.slot_mask + 1) * sizeof(detail::RankSlot));
    map_table_pages(t.pair_ranks, (1 << 16) * sizeof(std::uint32_t));
    map_table_pages(t.token_filter, detail::kFilterBlocks * 64);
    map_table_pages(t.prefix_filter, detail::kFilterBlocks * 64);
    return true;
  }();
  (void)mapped;
}

}  // namespace kiv::context::budget
