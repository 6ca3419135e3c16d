/*
 * Reads the linked two-stage class table: for 0x141, class_index[1] names a block, and entry 0x41
 * of that block is the class.
 */
#include "context/budget/o200k_tables.hpp"
#include "context/budget/o200k_unicode_classes.hpp"

namespace kiv::context::budget {

std::uint8_t code_point_class(std::uint32_t cp) {
  if (cp >= 0x110000) return 0;
  const detail::O200kTables& t = detail::embedded_o200k_tables();
  return t.class_blocks[std::size_t{t.class_index[cp >> detail::kClassBlockBits]} << detail::kClassBlockBits |
                        (cp & ((1u << detail::kClassBlockBits) - 1))];
}

}  // namespace kiv::context::budget
