// What search asks of the content reviews of projected sources: whether text
// taken from one persisted entity is covered by its source's review, and
// whether a finished hit list holds only reviewed or clean text. Passed as
// functions so the index and the query can be exercised with any review
// state; `default_review_checks()` is what the store's own search uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/content_review/reviewed_entities.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::search {

// One persisted entity that a text was taken from.
using ReviewedEntity = content_review::ReviewedEntityRef;

struct ReviewChecks {
  // Succeeds when `text` holds no flagged content or the entity's current review covers it.
  std::function<core::Status(sqlite::Connection&, const std::string& project_id, const ReviewedEntity& entity,
                             std::string_view text)>
      verify_entity;
  // Succeeds when every flagged text of `output` is backed by a reviewed, current entity.
  std::function<core::Status(sqlite::Connection&, const core::Json& output)> verify_output;
};

// Checks that treat every source as unreviewed: clean text passes, flagged
// text never does (the index then holds only redacted forms of flagged text).
ReviewChecks unreviewed_checks();

// The checks the store's search runs with: flagged text passes only where the
// stored content review of its current source covers it.
const ReviewChecks& default_review_checks();

}  // namespace kiv::store::search
