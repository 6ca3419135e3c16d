/*
 * Stores at most one review per source and uses it to decide whether flagged text of that source
 * may be read. Writing checks the review against the projected value, then saves it as canonical
 * JSON beside its SHA-256 digest. Reading compares the row with the source as it is now,
 * recomputes the digest, and only then decodes the receipt. Both directions build their text
 * through the same canonical form, so a change to that form would make existing rows look stale or
 * inconsistent.
 */
#include "store/content_review/source_review.hpp"

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::store::content_review {
namespace {

// Written into each row and compared on loading, so a new value makes all reviews stored under the
// old one stale.
constexpr int64_t kPolicyVersion = core::secrets::kSecretPolicyVersion;

// Lets two spellings of one value compare equal: {"b":1, "a":2} and {"a":2,"b":1} both give
// {"a":2,"b":1}. Text that is not UTF-8 is an error and gets no canonical form.
core::Result<std::string> canonical_text(const core::Json& value) {
  // Objects keep their members in byte order, so the compact form is canonical.
  if (!core::json::texts_are_utf8(value))
    return core::fail(core::Error::json("JSON text is not valid UTF-8"));
  return core::json::compact(value);
}

}  // namespace

core::Result<std::string> review_receipt_id(const core::Json& receipt) {
  KIV_TRY_ASSIGN(std::string text, canonical_text(receipt));
  return core::hash::sha256_hex(text);
}

core::Result<std::optional<SourceContentReview>> load_source_review(sqlite::Connection& connection,
                                                                    const sources::Source& source) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT source_fingerprint,source_config_json,adapter,receipt_json,receipt_id,"
                       "policy_version FROM source_content_reviews WHERE source_id=?1 AND project_id=?2",
                       source.id, source.project_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  // No row is a success with an empty result, which callers must tell apart from the conflict
  // reported for a stale row.
  if (!found) return std::optional<SourceContentReview>{};
  KIV_TRY_ASSIGN(std::string fingerprint, row.get<std::string>(0));
  KIV_TRY_ASSIGN(std::string config_text, row.get<std::string>(1));
  KIV_TRY_ASSIGN(std::string adapter, row.get<std::string>(2));
  KIV_TRY_ASSIGN(std::string receipt_text, row.get<std::string>(3));
  KIV_TRY_ASSIGN(std::string receipt_id, row.get<std::string>(4));
  KIV_TRY_ASSIGN(int64_t policy_version, row.get<int64_t>(5));

  KIV_TRY_ASSIGN(std::string config, canonical_text(source.config));
  // Checked before the digest, so a row that is both stale and altered is reported as stale. The
  // stored configuration was canonical when written, so comparing the strings is enough.
  if (source.freshness != core::SourceFreshness::Fresh || fingerprint != source.fingerprint ||
      config_text != config || adapter != source.adapter || policy_version != kPolicyVersion) {
    return core::fail(core::Error::source_conflict(
        "source content review is stale; refresh and review the current source"));
  }
  KIV_TRY_ASSIGN(core::Json receipt, core::json::parse(receipt_text));
  // The digest is taken from the parsed receipt and not from the stored characters, so other
  // spacing or member order in the column does no harm, while a changed value does.
  KIV_TRY_ASSIGN(std::string digest, review_receipt_id(receipt));
  if (digest != receipt_id) {
    return core::fail(core::Error::source_conflict("content review archive is inconsistent"));
  }
  // A matching digest does not prove that the receipt has the expected shape, so decoding can
  // still fail, and then with a Json error instead of a conflict.
  auto review = core::codec::read<SourceContentReview>(receipt);
  if (!review) return core::fail(core::Error::json(review.error().display()));
  return std::optional<SourceContentReview>(std::move(*review));
}

core::Status replace_source_review(sqlite::Connection& connection, const sources::Source& source,
                                   const std::string& fingerprint, const core::Json& projected,
                                   const std::optional<SourceContentReview>& review) {
  if (!review) {
    KIV_TRY(connection.execute("DELETE FROM source_content_reviews WHERE source_id=?1", source.id));
    return {};
  }
  // Runs before the write, so a review that is refused leaves the earlier row as it was.
  KIV_TRY(core::content_review::check_review_value(*review, projected));
  const core::Json receipt = core::codec::to_json(*review);
  KIV_TRY_ASSIGN(std::string config, canonical_text(source.config));
  KIV_TRY_ASSIGN(std::string receipt_text, canonical_text(receipt));
  // Equals what review_receipt_id gives for this receipt, as both hash the canonical text; loading
  // relies on that.
  const std::string receipt_id = core::hash::sha256_hex(receipt_text);
  // The fingerprint is the caller's argument and not source.fingerprint. A later load succeeds
  // only if the source then carries the same one.
  KIV_TRY(connection.execute(
      "INSERT INTO source_content_reviews(source_id,project_id,source_fingerprint,source_config_json,adapter,"
      "receipt_json,receipt_id,policy_version) VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(source_id) DO "
      "UPDATE SET "
      "source_fingerprint=excluded.source_fingerprint,source_config_json=excluded.source_config_json,"
      "adapter=excluded.adapter,receipt_json=excluded.receipt_json,receipt_id=excluded.receipt_id,"
      "policy_version=excluded.policy_version",
      source.id, source.project_id, fingerprint, config, source.adapter, receipt_text, receipt_id,
      kPolicyVersion));
  return {};
}

// The stored review is looked up only after screening rejects the value, so plain text passes even
// when the review is stale. With flagged text a stale review gives the conflict, and a missing one
// gives the screening's own rejection.
core::Status require_reviewed_source(sqlite::Connection& connection, const sources::Source& source,
                                     const core::Json& value) {
  core::Status screened = core::secrets::reject_secret_value(value);
  if (screened) return {};
  KIV_TRY_ASSIGN(std::optional<SourceContentReview> review, load_source_review(connection, source));
  if (!review) return screened;
  return core::content_review::check_findings_covered(*review, value);
}

std::function<core::Status(const core::Json& payload)> reviewed_source_check(sqlite::Connection& connection,
                                                                             sources::Source source) {
  // The source is held as a copy and the connection by reference. The review row is read anew for
  // each flagged payload, but a later change to the source itself is not seen by this check.
  return [&connection, source = std::move(source)](const core::Json& payload) {
    return require_reviewed_source(connection, source, payload);
  };
}

core::Result<bool> check_source_review(opening::StoreHandle& store, const sources::Source& source,
                                       const std::optional<SourceContentReview>& review) {
  auto stored = load_source_review(store.connection, source);
  if (!stored) {
    // Only a conflict means "not this review"; a database or decoding error is passed on.
    if (stored.error().kind == core::ErrorKind::SourceConflict) return false;
    return core::fail(std::move(stored).error());
  }
  // Compares the optionals, so no stored review and no expected review count as equal.
  return *stored == review;
}

// Stale reviews are listed too, because the query looks at the project alone.
core::Result<std::set<std::string>> sources_with_stored_review(opening::StoreHandle& store,
                                                               const std::string& project_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      store.connection.query("SELECT source_id FROM source_content_reviews WHERE project_id=?1", project_id));
  std::set<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace kiv::store::content_review
