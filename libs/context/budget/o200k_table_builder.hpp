// Builds the encoder's lookup structures (o200k_tables.hpp) from a canonical rank file.
//
// Used by the build tool, which links the result into the binary, and at run time by tests and
// benchmarks that compare against it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "context/budget/o200k_tables.hpp"
#include "core/errors.hpp"

namespace kiv::context::budget::detail {

// Owns every array that O200kTables views.
struct O200kTableData {
  std::vector<RankSlot> slots;
  std::vector<unsigned char> token_bytes;
  std::vector<std::uint32_t> token_offsets;
  std::vector<std::uint32_t> pair_ranks;
  std::vector<std::uint32_t> byte_ranks;
  std::vector<std::uint64_t> token_filter;
  std::vector<std::uint64_t> prefix_filter;
  std::vector<std::uint64_t> splits;
  std::vector<std::uint16_t> short_index;
  std::vector<ShortNode> short_nodes;
  std::vector<ShortNodeStart> short_starts;
  std::vector<std::uint32_t> triple_ranks;
  std::vector<std::uint16_t> quad_keys;
  std::vector<std::uint32_t> quad_ranks;
  std::vector<std::uint16_t> class_index;
  std::vector<std::uint8_t> class_blocks;

  O200kTables view() const;
};

// Parses a canonical rank file ("base64 SP rank LF" per token, ranks 0, 1, 2, ... in order) and
// builds the tables. Fails on anything that is not such a file, on a token given twice, and on a
// vocabulary that the encoder's linear merge cannot serve exactly: every token of two or more
// bytes must come out of the merge of its own bytes as one token, and later than both halves of
// its last merge.
core::Result<O200kTableData> build_o200k_tables(std::string_view rank_file);

}  // namespace kiv::context::budget::detail
