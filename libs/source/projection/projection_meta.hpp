// What a parser of a registered source needs to give each parsed record its
// provenance: the source's store record and the ids the store already holds
// for the source's records, so that ids stay the same across re-indexing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/ledger.hpp"

namespace kiv::source::yaml {
class DocumentReads;
}  // namespace kiv::source::yaml

namespace kiv::source::projection {

// The parts of a source's store row that parsing reads.
struct SourceRecord {
  std::string id;          // ULID
  std::string project_id;  // ULID
  std::string locator;     // the registered locator text
  uint64_t revision = 0;
};

using ObjectKey = std::pair<core::EntityKind, std::string>;

struct ProjectionContext {
  SourceRecord source;
  // (kind, external key) to the id of the object this source projected earlier.
  std::map<ObjectKey, std::string> object_ids;
  // The YAML reads of the command that parses, when it keeps them: a text read there before is
  // not read again.
  yaml::DocumentReads* reads = nullptr;
};

struct LineRange {
  uint64_t start_line = 1;
  uint64_t end_line = 1;
};

// A new object id (a ULID for the current time). Randomness is drawn from the
// secure source in blocks, since one parse may need tens of thousands of ids.
std::string new_object_id();

// Provenance of one parsed record of the source version (`locator`,
// `fingerprint`): the known id for (kind, key) or a new ULID, revision 1, and a
// source reference at the source's next revision. Fails with InvalidInput
// "source revision overflow" when the revision cannot advance.
core::Result<core::ProjectionMeta> build_projection_meta(const ProjectionContext& context,
                                                         core::EntityKind kind, std::string_view external_key,
                                                         std::string_view locator,
                                                         std::string_view fingerprint,
                                                         std::optional<std::string> pointer = std::nullopt,
                                                         std::optional<LineRange> lines = std::nullopt);

}  // namespace kiv::source::projection
