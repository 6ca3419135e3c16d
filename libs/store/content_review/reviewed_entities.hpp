// Proof that output assembled from persisted entities (context documents,
// search hits) shows flagged text only where that text is the unchanged
// content of reviewed, current, persisted entities.
//
// An entity is current when its row is active at the named revision and its
// source is active at the version its provenance names; its flagged text is
// acceptable while that source's stored review covers it. Output may then
// carry a flagged finding only when the finding is reviewable and its
// signature is among those of the entities it was built from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::content_review {

// The persisted entity a piece of output was built from. Kinds other than
// goal, plan, rule, work_item, decision and evidence are ignored.
struct ReviewedEntityRef {
  std::string id;
  std::string kind;
  uint64_t revision = 0;
};

using SignatureSet = std::set<std::string>;

// The payload of the one current projected entity with this id and revision,
// searched in every entity table or only the kind's.
core::Result<core::Json> load_reviewed_entity(sqlite::Connection& connection,
                                              const std::optional<std::string>& project_id,
                                              const std::string& id, uint64_t revision,
                                              const std::optional<std::string>& kind);

// Checks that the entity comes from the current version of an active,
// reviewed source and returns the signatures of its findings.
core::Result<SignatureSet> check_review_provenance(sqlite::Connection& connection, const core::Json& entity);

// Every finding of `output` must be reviewable and have its signature in `signatures`.
core::Status check_review_coverage(const core::Json& output, const SignatureSet& signatures);

// `text` may show flagged content only as covered by the entities it came from.
core::Status verify_reviewed_entities(sqlite::Connection& connection, const std::string& project_id,
                                      const std::vector<ReviewedEntityRef>& items, const std::string& text);

// verify_reviewed_entities on the store's connection, for the context compiler.
core::Status verify_reviewed_items(opening::StoreHandle& store, const std::string& project_id,
                                   const std::vector<ReviewedEntityRef>& items, const std::string& text);

// An output document may show flagged content only inside entity outputs
// that match their persisted entities field by field.
core::Status verify_reviewed_output(sqlite::Connection& connection, const core::Json& output);

// Whether the value of a compact JSON text (as the core writer writes it) may show the classifier
// a finding: a flagged string or key, a key that labels its value, or nesting too deep to walk.
// False means the value holds none.
bool compact_output_may_hold_findings(std::string_view compact);

// The same judgement over a compact text fed in pieces, so that a large text need never be whole.
// Each piece ends between two tokens, and a key's colon follows it in the same piece.
class CompactOutputScan {
 public:
  // Judges the next piece; false once the text so far may hold a finding (later pieces are then
  // skipped).
  bool feed(std::string_view piece);
  bool may_hold_findings() const { return flagged_; }

 private:
  // Hashes a view and a stored key alike, so a key is looked up without a copy.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  int depth_ = 0;
  bool flagged_ = false;
  std::string scratch_;
  // Record field names recur in every element of a list: each distinct key is judged once.
  std::unordered_set<std::string, KeyHash, std::equal_to<>> plain_keys_;
};

// verify_reviewed_output of the value `compact` is the text of. A value without a finding passes,
// so `build` makes the value only when the text may hold one: a large output is checked without
// building it.
core::Status verify_reviewed_output_text(sqlite::Connection& connection, std::string_view compact,
                                         const std::function<core::Json()>& build);

// Writes a compact text as a sequence of pieces, handing each to the given sink.
using CompactPieces = std::function<void(const std::function<void(std::string_view)>&)>;

// verify_reviewed_output_text of the text `write` writes in pieces, each judged as it comes.
core::Status verify_reviewed_output_pieces(sqlite::Connection& connection, const CompactPieces& write,
                                           const std::function<core::Json()>& build);

}  // namespace kiv::store::content_review
