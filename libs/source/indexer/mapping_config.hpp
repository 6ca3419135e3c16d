// How a manifest source is named and configured in the store: its mapping key
// ("<domain>|<location text>") and the configuration object stored on each of
// its rows. A change of either makes the indexer treat the source as new or
// reconfigured.
#pragma once

#include <string>

#include "core/json/value.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::indexer {

std::string source_mapping_key(const manifest::SourceSpec& spec);

// The adapter's version number within the configuration: raising it makes
// every source of that adapter count as reconfigured.
int64_t adapter_version(std::string_view adapter);

// {adapter_options, adapter_version, context_profile (only "minimal"), mapping_key}.
core::Json mapping_config(const manifest::SourceSpec& spec, bool minimal);

}  // namespace kiv::source::indexer
