// Ledger readers: the first byte picks the reader (YAML ledger, workstream ledger, Markdown ledger,
// Markdown sections), the rest is the document. A reader either fails with an error value or
// yields records whose provenance points into the document: record lines inside the text,
// metadata spans inside their record's line, section line spans in order, every diagnostic
// carrying the snapshot's locator. A metadata value written back reads as the same value.
#include <fmt/format.h>

#include <string>

#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "fuzz_target.hpp"
#include "source/markdown/sections.hpp"
#include "source/markdown_ledger/markdown_ledger.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace src = kiv::source;

namespace {

constexpr const char* kLocator = "file:///fuzz/ledger";

// Only an error that carries a SourceDiagnostic is compared; one with other details, or none,
// passes.
void check_diagnostic(const kiv::core::Error& error) {
  if (const auto* d = error.details<kiv::core::SourceDiagnostic>())
    KIV_FUZZ_CHECK(d->location.locator == kLocator, "diagnostic without the snapshot's locator");
}

// Runs the record parser under a default mapping. A refused text ends the check quietly, since
// refusing is a valid outcome; only what an accepted text yields is held to the rules below.
void check_records(std::string_view text) {
  auto records = src::markdown_records::parse_markdown_records(text, src::mapping::LedgerMapping{});
  if (!records) return;
  uint64_t last_line = 0;
  for (const auto& r : *records) {
    // Offsets count from the start of the whole text, not of the line, and end may equal
    // text.size() for a record on the last line.
    KIV_FUZZ_CHECK(r.start <= r.end && r.end <= text.size(),
                   fmt::format("record line {}..{}", r.start, r.end));
    KIV_FUZZ_CHECK(r.line >= last_line, "records out of line order");
    last_line = r.line;
    for (const auto& m : r.metadata) {
      KIV_FUZZ_CHECK(r.start <= m.start && m.start <= m.end && m.end <= r.end,
                     "metadata span outside its line");
      auto written = src::markdown_records::metadata_value_text(r.fields[m.field]);
      // Must come before the checks below, which dereference written; a failed check ends the
      // process.
      KIV_FUZZ_CHECK(written.has_value(), "metadata value cannot be written");
      auto back = kiv::core::json::parse(*written);
      KIV_FUZZ_CHECK(back && *back == r.fields[m.field], "metadata value does not read back: " + *written);
      KIV_FUZZ_CHECK(written->find("-->") == std::string::npos && written->find('|') == std::string::npos,
                     "metadata text can close its comment or cell: " + *written);
    }
  }
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  // The selector byte must exist: without this, size - 1 would wrap around and data[0] would be
  // read out of bounds.
  if (size == 0) return 0;
  std::string_view text = kiv::fuzz::as_text(data + 1, size - 1);
  // Fingerprint and bytes both leave out the selector byte, so they describe the same document the
  // readers see.
  src::locator::SourceSnapshot snapshot{.locator = kLocator,
                                        .fingerprint = kiv::core::hash::sha256_fingerprint(text),
                                        .bytes = std::string(text)};
  src::projection::ProjectionContext context{.source = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                                        .project_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                                                        .locator = kLocator,
                                                        .revision = 1}};
  // The remainder picks the reader, so byte 6 gives 2, the Markdown ledger.
  switch (data[0] % 4) {
    case 0:
    case 1: {
      src::manifest::SourceSpec spec{
          .domain = "ledger",
          .role = "primary",
          .adapter = data[0] % 4 == 0 ? "yaml-ledger-v1" : "yaml-workstream-ledger-v1"};
      auto catalog = src::yaml_ledger::parse_yaml_ledger(snapshot, context, spec);
      if (!catalog) check_diagnostic(catalog.error());
      break;
    }
    case 2: {
      check_records(text);
      src::manifest::SourceSpec spec{.domain = "ledger", .role = "primary", .adapter = "markdown-ledger-v1"};
      auto catalog = src::markdown_ledger::parse_markdown_ledger(snapshot, context, spec);
      if (!catalog) {
        check_diagnostic(catalog.error());
        break;
      }
      for (const auto& w : catalog->work_items)
        KIV_FUZZ_CHECK(w.meta.source_ref.start_line && *w.meta.source_ref.start_line >= 1,
                       "work item without line");
      break;
    }
    default: {
      auto sections = src::markdown::read_markdown_sections(text);
      if (!sections) break;
      uint64_t last = 0;
      for (const auto& s : *sections) {
        // Starts are compared with the previous start, not its end, so sections may nest: 1..10
        // followed by 3..5 passes, but a next start of 2 fails.
        KIV_FUZZ_CHECK(s.start_line <= s.end_line && s.start_line >= last, "section lines out of order");
        KIV_FUZZ_CHECK(!s.anchor.empty(), "section without anchor");
        last = s.start_line;
      }
      break;
    }
  }
  return 1;
}
