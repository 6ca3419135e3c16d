/*
 * Reads a parsed command line into a HistoryWindow through the generic read_args.
 */
#include "kiv/read_windows.hpp"

namespace kiv::cli {

ReadResult<HistoryWindow> read_history_window(const core::args::Matches& m) {
  return read_args<HistoryWindow>(m);
}

}  // namespace kiv::cli
