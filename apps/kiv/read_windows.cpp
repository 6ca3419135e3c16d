#include "kiv/read_windows.hpp"

namespace kiv::cli {

ReadResult<SourceRead> read_source_read(const core::args::Matches& m) {
  SourceRead read;
  KIV_TRY_ASSIGN(read.reference, required_text(m, "reference", "reference"));
  read.content = m.flag("content");
  KIV_TRY_ASSIGN(read.max_bytes, required_number(m, "max-bytes", "max_bytes"));
  read.source_revision = optional_number(m, "source-revision");
  read.fingerprint = optional_text(m, "fingerprint");
  read.start_line = optional_number(m, "start-line");
  read.end_line = optional_number(m, "end-line");
  return read;
}

ReadResult<HistoryWindow> read_history_window(const core::args::Matches& m) {
  return read_args<HistoryWindow>(m);
}

}  // namespace kiv::cli
