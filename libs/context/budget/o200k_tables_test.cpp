#include "context/budget/o200k_tables.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/budget/o200k_table_builder.hpp"

namespace kiv::context::budget::detail {
namespace {

template <class T>
void expect_same_array(const T* linked, const std::vector<T>& built, const char* name) {
  EXPECT_EQ(std::memcmp(linked, built.data(), built.size() * sizeof(T)), 0) << name;
}

// The linked-in tables are the builder's output as the build tool wrote and the linker placed it;
// this holds the whole path (layout, alignment, symbols, sizes) to the canonical rank file.
TEST(O200kTables, LinkedInTablesEqualTheOnesBuiltFromTheRankFile) {
  std::ifstream in(KIV_O200K_RANK_FILE, std::ios::binary);
  ASSERT_TRUE(in) << KIV_O200K_RANK_FILE;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto built = build_o200k_tables(file);
  ASSERT_TRUE(built) << built.error().text;
  const O200kTables want = built->view();
  const O200kTables& have = embedded_o200k_tables();
  ASSERT_EQ(have.count, want.count);
  ASSERT_EQ(have.count, 199998u);
  ASSERT_EQ(have.slot_mask, want.slot_mask);
  expect_same_array(have.slots, built->slots, "slots");
  expect_same_array(have.token_bytes, built->token_bytes, "token bytes");
  expect_same_array(have.token_offsets, built->token_offsets, "token offsets");
  expect_same_array(have.pair_ranks, built->pair_ranks, "pair ranks");
  expect_same_array(have.byte_ranks, built->byte_ranks, "byte ranks");
  expect_same_array(have.token_filter, built->token_filter, "token filter");
  expect_same_array(have.prefix_filter, built->prefix_filter, "prefix filter");
  expect_same_array(have.splits, built->splits, "splits");
  expect_same_array(have.short_index, built->short_index, "short index");
  expect_same_array(have.short_nodes, built->short_nodes, "short nodes");
  expect_same_array(have.short_starts, built->short_starts, "short starts");
  expect_same_array(have.triple_ranks, built->triple_ranks, "triple ranks");
  expect_same_array(have.quad_keys, built->quad_keys, "quad keys");
  expect_same_array(have.quad_ranks, built->quad_ranks, "quad ranks");
  expect_same_array(have.class_index, built->class_index, "class index");
  expect_same_array(have.class_blocks, built->class_blocks, "class blocks");
}

// The linear merge takes tokens apart along their last merge and needs each token to be made by
// merging its own bytes, after both its halves; a vocabulary without that is refused.
TEST(O200kTables, RefusesVocabulariesTheMergeCannotServe) {
  struct Case {
    const char* file;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"YQ== 0\nYg== 1\nYWI= 2\nYmI= 3\nYWJi 4\n", ""},                       // a b ab bb abb
      {"YQ== 0\nYg== 1\nYw== 2\nYWJj 3\n", "does not merge into one token"},  // abc: no ab nor bc
      {"YQ== 0\nYg== 1\nYWJi 2\nYmI= 3\n", "merged from a later token"},      // abb before bb
      {"YQ== 0\nYQ== 1\n", "repeats a token"},
  };
  for (const auto& c : cases) {
    auto built = build_o200k_tables(c.file);
    if (*c.error == '\0') {
      EXPECT_TRUE(built) << c.file << built.error().text;
      continue;
    }
    ASSERT_FALSE(built) << c.file;
    EXPECT_NE(built.error().text.find(c.error), std::string::npos) << built.error().text;
  }
}

}  // namespace
}  // namespace kiv::context::budget::detail
