/*
 * Builds the two sets of checks search can run with: one screens for secrets without consulting
 * the connection, the other passes it on to the content review functions.
 */
#include "store/search/review_checks.hpp"

#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::store::search {

ReviewChecks unreviewed_checks() {
  return ReviewChecks{.verify_entity = [](sqlite::Connection&, const std::string&, const ReviewedEntity&,
                                          std::string_view text) -> core::Status {
                        // A failure here does not stop indexing: curate_search_text then falls
                        // back to redact_text.
                        return core::secrets::reject_secret_str(text);
                      },
                      .verify_output = [](sqlite::Connection&, const core::Json& output) -> core::Status {
                        return core::secrets::reject_secret_value(output);
                      }};
}

const ReviewChecks& default_review_checks() {
  // Built once, on the first call, and shared, so callers may keep the returned reference.
  static const ReviewChecks checks{
      .verify_entity = [](sqlite::Connection& connection, const std::string& project_id,
                          const ReviewedEntity& entity, std::string_view text) -> core::Status {
        // The list names just this entity, so the text is checked against no other.
        return content_review::verify_reviewed_entities(connection, project_id, {entity}, std::string(text));
      },
      .verify_output = [](sqlite::Connection& connection, const core::Json& output) -> core::Status {
        return content_review::verify_reviewed_output(connection, output);
      }};
  return checks;
}

}  // namespace kiv::store::search
