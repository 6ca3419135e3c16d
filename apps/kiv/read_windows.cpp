#include "kiv/read_windows.hpp"

namespace kiv::cli {

ReadResult<SourceRead> read_source_read(const core::args::Matches& m) {
  return read_args<SourceRead>(m);
}

ReadResult<HistoryWindow> read_history_window(const core::args::Matches& m) {
  return read_args<HistoryWindow>(m);
}

}  // namespace kiv::cli
