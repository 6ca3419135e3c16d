// How a manifest source is named and configured in the store: its mapping key
// ("<domain>|<location text>") and the configuration object stored on each of
// its rows. A change of either makes the indexer treat the source as new or
// reconfigured.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/value.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::indexer {

// The version of "markdown-directory-v1" within the configuration. It records
// which reading of decision documents made a decision source's records, so it
// is raised with every change to what a decision document reads as (its
// status, statement or other fields, in decisions/decision_documents.cpp): a
// store whose decisions an earlier reading made then reads them again at its
// next refresh, without the user asking for it. Version 3 read a status only
// from the metadata block and the title's field lines, and no Decision Outcome.
inline constexpr int64_t kDecisionDirectoryVersion = 4;

std::string source_mapping_key(const manifest::SourceSpec& spec);

// The adapter's version number within the configuration: raising it makes
// every source of that adapter count as reconfigured.
int64_t adapter_version(std::string_view adapter);

// {adapter_options, adapter_version, context_profile (only "minimal"), mapping_key}.
core::Json mapping_config(const manifest::SourceSpec& spec, bool minimal);

}  // namespace kiv::source::indexer
