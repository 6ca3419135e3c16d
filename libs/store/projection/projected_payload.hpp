// Turning rows projected from source ledgers back into records: the one path
// by which a projected row's payload becomes a record, and only after its
// source's content review was checked; the store's own enumerations of
// projected rows; lists of stored JSON texts. The readers of projected records
// (work items, goals, decisions, proposals) live beside this in projection/.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/proposal.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::store::projection {

using core::DecisionStatus;
using core::mutation::ProposalStatus;
using core::workstream::WorkstreamOwnership;

// Parses each stored text in turn; the first that is not JSON stops the read
// with a Json error.
core::Result<std::vector<core::Json>> read_json_texts(const std::vector<std::string>& texts);

// The review check of a projected row's source: given the parsed payload,
// succeeds when the payload holds no sensitive finding or the source's stored
// content review covers the current findings.
using ProjectionReviewCheck = std::function<core::Status(const core::Json& payload)>;

// Turns one projected row's payload into a record: parse (Json error), review
// (any refusal becomes ContextIncomplete with the fixed projection message),
// require an object, then `decode` (its failure, or a non-object, is a Json
// error). The review's own error is deliberately not passed on: it could
// quote the sensitive content. `decode` takes the parsed payload, as a
// const core::Json& or as a core::Json&& that it may move out of (nothing
// reads the payload after it).
template <class R, class Decode>
core::Result<R> decode_projected_payload(std::string_view payload_json, const ProjectionReviewCheck& review,
                                         const Decode& decode);

inline constexpr std::string_view kUnreviewedProjectionMessage =
    "source projection contains unreviewed or stale sensitive content; refresh and review the source before "
    "reading "
    "it";

namespace detail {
core::Result<core::Json> parse_reviewed_payload(std::string_view payload_json,
                                                const ProjectionReviewCheck& review);
core::Error as_json_error(core::Error error);
}  // namespace detail

template <class R, class Decode>
core::Result<R> decode_projected_payload(std::string_view payload_json, const ProjectionReviewCheck& review,
                                         const Decode& decode) {
  KIV_TRY_ASSIGN(core::Json payload, detail::parse_reviewed_payload(payload_json, review));
  core::Result<R> record = decode(std::move(payload));
  if (!record) return core::fail(detail::as_json_error(std::move(record).error()));
  return std::move(*record);
}

}  // namespace kiv::store::projection
