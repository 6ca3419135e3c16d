// The option records that the Markdown adapters read from a source entry's
// `options` table. (Ledger adapters read a ledger mapping instead:
// source/mapping/ledger_mapping.hpp.)
#pragma once

#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::manifest {

// Defaults of the heading and rules adapters; each value is kept as written.
struct MarkdownOptions {
  std::optional<std::string> key_prefix;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> severity;
  std::optional<std::string> scope;
  std::optional<std::string> value;
  std::optional<std::string> kind;
  bool operator==(const MarkdownOptions&) const = default;
};

struct DirectoryOptions {
  bool recursive = true;
  bool operator==(const DirectoryOptions&) const = default;
};

// The Markdown options of a source entry: InvalidInput "Markdown options: <reader message>".
core::Result<MarkdownOptions> load_markdown_options(const SourceSpec& spec);
// The directory options of a source entry in the decisions domain: InvalidInput
// "directory adapter requires decisions domain", or "directory options: <reader message>".
core::Result<DirectoryOptions> load_directory_options(const SourceSpec& spec);

}  // namespace kiv::source::manifest

namespace kiv::core::codec {
KIV_RECORD(source::manifest::MarkdownOptions);
KIV_RECORD(source::manifest::DirectoryOptions);
}  // namespace kiv::core::codec
