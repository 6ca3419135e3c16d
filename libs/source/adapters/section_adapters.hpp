// The two adapters that read ordinary Markdown documents section by section:
// every section of a goals or plans document becomes one goal or plan, and
// every section of a rules document one rule, whose unresolved severity or
// scope is recorded as notes and warnings instead of guessed.
#pragma once

#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/adapter_options.hpp"
#include "source/manifest/manifest.hpp"
#include "source/markdown/sections.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::adapters {

// The sections of a Markdown snapshot, each with its section fingerprint:
// refused over the read cap before screening, then screened once.
core::Result<std::vector<markdown::MarkdownSection>> parse_markdown(const locator::SourceSnapshot& snapshot);

// Provenance of a record made from a section: key "<prefix>#<anchor>", pointer
// "#<anchor>", the section's lines and fingerprint.
core::Result<core::ProjectionMeta> section_meta(const projection::ProjectionContext& context,
                                                const locator::SourceSnapshot& snapshot,
                                                core::EntityKind kind,
                                                const markdown::MarkdownSection& section,
                                                const manifest::MarkdownOptions& options);

core::Result<core::Catalog> parse_heading_source(const locator::SourceSnapshot& snapshot,
                                                 const projection::ProjectionContext& context,
                                                 const manifest::SourceSpec& spec);
core::Result<core::Catalog> parse_rules_source(const locator::SourceSnapshot& snapshot,
                                               const projection::ProjectionContext& context,
                                               const manifest::SourceSpec& spec);

}  // namespace kiv::source::adapters
