// A project on disk for the tests of document edits and decision adoption: a manifest with a
// decisions folder, a goals document, a rules document and a YAML ledger, and the registered
// source rows the indexer would hold for its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/file_url.hpp"
#include "source/manifest/manifest.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::testing {

inline constexpr std::string_view kDocumentManifest =
    "[project]\nname = \"kiv\"\n\n"
    "[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n"
    "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goals.md\"\nadapter = "
    "\"markdown-heading-v1\"\n"
    "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\nadapter = "
    "\"markdown-rules-v1\"\n"
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"ledger.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

class DocumentProject {
 public:
  DocumentProject() {
    manifest("");
    dir_.write("adr/.keep.md", "");
    dir_.write("goals.md", "# Ship {#ship}\nSoon.\n");
    dir_.write("rules.md", "# Tests {severity=hard}\nRun them.\n");
    dir_.write("ledger.yaml", "work_items: []\n");
  }

  // The manifest with `extra` appended (more sources, or options of the last one).
  void manifest(std::string_view extra) const {
    dir_.write(".kiv/project.toml", std::string(kDocumentManifest) + std::string(extra));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    return dir_.write(relative, bytes);
  }

  // The row of a registered file whose bytes are `bytes`, under the mapping of `domain`.
  store::records::Source row(std::string_view relative, std::string_view bytes, std::string domain,
                             std::string adapter, core::Json options = core::Json::object()) const {
    manifest::SourceSpec spec{.domain = domain,
                              .role = "primary",
                              .path = domain == "decisions" ? std::string("adr") : std::string(relative),
                              .adapter = adapter,
                              .options = std::move(options)};
    return store::records::Source{.id = kSourceId,
                                  .project_id = kProject,
                                  .domain = std::move(domain),
                                  .role = "primary",
                                  .locator = *locator::file_url_for_path(dir_.path() / relative),
                                  .format = "markdown",
                                  .adapter = std::move(adapter),
                                  .revision = 2,
                                  .fingerprint = core::hash::sha256_fingerprint(bytes),
                                  .freshness = core::SourceFreshness::Fresh,
                                  .config = indexer::mapping_config(spec, false)};
  }

  // Writes a decision document and gives its row.
  store::records::Source decision(std::string_view relative, std::string_view bytes) const {
    dir_.write(relative, bytes);
    return row(relative, bytes, "decisions", "markdown-directory-v1");
  }

 private:
  ScratchDir dir_;
};

}  // namespace kiv::source::testing
