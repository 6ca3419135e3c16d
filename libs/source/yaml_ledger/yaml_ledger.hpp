// Reading one version of a YAML ledger (either YAML adapter) into its Catalog:
// the read cap, the domain and mapping checks, screening, the YAML read, the
// ledger validation, and the repair of every diagnostic so that it points into
// the file as its author wrote it (locator, the source's own field names, line
// and column).
#pragma once

#include <cstddef>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::yaml_ledger {

inline constexpr size_t kYamlReadCap = 4194304;

core::Result<core::Catalog> parse_yaml_ledger(const locator::SourceSnapshot& snapshot,
                                              const projection::ProjectionContext& context,
                                              const manifest::SourceSpec& spec);

}  // namespace kiv::source::yaml_ledger
