/*
 * Binds the batch records to their JSON forms and offers the small digest and file helpers that
 * the batch writer builds on. The layouts fix field names, field order and tag names, and
 * `plan_fingerprint` hashes the text they produce, so a change to a layout changes the fingerprint
 * of a plan. Reads go through the bounded recovery-file reader with the batch's own refusal texts.
 * A receipt is bounded before it replaces the one on disk.
 */
#include "runtime/batch/batch_records.hpp"

#include <sys/stat.h>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "platform/directory_files.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {

// A position in a list, named as its readers name it.
struct AsUsize {};
template <>
struct Codec<uint64_t, AsUsize> {
  static Result<uint64_t> read(const Json& v) {
    // The last argument names the type in refusals: -1 in `applied_files` is reported as "invalid
    // value: integer `-1`, expected usize".
    return detail::read_unsigned(v, std::numeric_limits<uint64_t>::max(), "usize");
  }
  static Json to_json(uint64_t x) { return Json(x); }
  static void write_text(uint64_t x, std::string& out, const TextStyle&) { out += std::to_string(x); }
};

namespace batch_codec = runtime::batch;
KIV_RECORD_LAYOUT(batch_codec::RelatedChange::Document,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::source_fingerprint>(),
                             field<&R::edit>()});
KIV_RECORD_LAYOUT(batch_codec::RelatedChange::Adopt,
                  .fields = {field<&R::candidate>(), field<&R::supersedes>()});
KIV_RECORD_LAYOUT(batch_codec::RelatedChange::Ledger,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::source_fingerprint>(),
                             field<&R::operations>()});
// Variant names pair with the alternatives of `value` by position, and a numeric tag selects by
// that position: 2 reads as `Ledger`. Reordering either side alone would read one change as
// another.
KIV_TAGGED_LAYOUT(batch_codec::RelatedChange, .tag = "operation",
                  .variants = {"document", "adopt", "ledger"});
KIV_RECORD_LAYOUT(batch_codec::BatchChange::Ledger,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::source_fingerprint>(),
                             field<&R::operations>()});
KIV_RECORD_LAYOUT(batch_codec::BatchChange::Related, .fields = {field<&R::changes>()});
KIV_TAGGED_LAYOUT(batch_codec::BatchChange, .tag = "kind", .variants = {"ledger", "related"});
KIV_RECORD_LAYOUT(batch_codec::BatchRequest,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::change>()});
KIV_RECORD_LAYOUT(batch_codec::FilePlan,
                  .fields = {field<&R::path>(), field<&R::source>(), field<&R::spec>(),
                             field<&R::before_fingerprint>(), field<&R::after_fingerprint>()});
// The compact text prints fields in this order, starting with `version` and `project_id`. The
// plan's fingerprint is taken over that text, so moving a field changes the fingerprint of an
// otherwise equal plan.
KIV_RECORD_LAYOUT(batch_codec::Plan,
                  .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(), field<&R::root>(),
                             field<&R::project_revision>(), field<&R::manifest_fingerprint>(),
                             field<&R::request>(), field<&R::files>(), field<&R::observations>(),
                             field<&R::archive_targets, AsUlid>(), field<&R::outcomes>()});
KIV_RECORD_LAYOUT(batch_codec::Receipt,
                  .fields = {field<&R::plan>(), field<&R::fingerprint>(), field<&R::phase>(),
                             field<&R::project_revision>(), field<&R::applied_files, AsUsize>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::batch {

std::string plan_fingerprint(const Plan& plan) {
  return core::hash::sha256_fingerprint(core::codec::to_text(plan));
}

// The result serves both as an identity and as the owner text in intent files. Its length is fixed
// at 70 bytes, 6 for the prefix and 64 hex digits, which fits within `kIntentBound`.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string hex,
                 mutation::request_hash(project_id, request_key, mutation::RequestWriter::Batch));
  return "batch-" + hex;
}

core::Result<std::string> read_bounded_batch_file(const std::filesystem::path& path, uint64_t bound) {
  return mutation::read_bounded_recovery_file(path, bound, kBatchFileMessages);
}

core::Result<std::string> read_bounded_batch_file(int directory, const std::string& name, uint64_t bound) {
  return mutation::read_bounded_recovery_file(directory, name, bound, kBatchFileMessages);
}

// Hashes the raw bytes, so even a changed comment or blank in the manifest gives another
// fingerprint and makes an observed plan refuse.
core::Result<std::string> batch_manifest_fingerprint(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string bytes, read_bounded_batch_file(root / ".kiv" / "project.toml", kManifestBound));
  return core::hash::sha256_fingerprint(bytes);
}

core::Status write_batch_receipt(int directory, const Receipt& receipt) {
  const std::string text = core::codec::to_pretty_text(receipt);
  // The bound is checked before the replacement, so a receipt over 64 MiB is refused while the
  // earlier `receipt.json` still stands.
  KIV_TRY(mutation::check_recovery_bound(text, kReceiptBound));
  return mutation::replace_receipt(directory, text);
}

}  // namespace kiv::runtime::batch
