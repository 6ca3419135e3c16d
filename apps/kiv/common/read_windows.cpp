#include "kiv/common/read_windows.hpp"

namespace kiv::cli::inline common {

ReadResult<HistoryWindow> read_history_window(const core::args::Matches& m) {
  return read_args<HistoryWindow>(m);
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
