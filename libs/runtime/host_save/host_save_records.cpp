/*
 * Gives host save records their written form and derives from that text the digests that name and
 * bind a save. A request is validated, then hashed together with its project id; a plan is hashed
 * whole, and the receipt carries that digest. The two texts of a field save can leave the receipt
 * for files named by their digests, and are read back and checked against them. Since digests are
 * taken over the written text, the layouts here and the functions below have to change together.
 */
#include "runtime/host_save/host_save_records.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/mutation/host_edit.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {
// Qualified names: these files are compiled together with other writers' records of the same names.
namespace host_save_records = runtime::host_save;
// The order of the fields is the order in the compact text, so moving, adding or renaming one
// changes the request hash of the same edit.
KIV_RECORD_LAYOUT(host_save_records::FieldsChange, .name = "Fields",
                  .fields = {field<&R::kind>(), field<&R::target>(), field<&R::source_fingerprint>(),
                             field<&R::fields>()});
KIV_RECORD_LAYOUT(host_save_records::ActivateDraftChange, .name = "ActivateDraft",
                  .fields = {field<&R::work>(), field<&R::source_fingerprint>()});
KIV_RECORD_LAYOUT(host_save_records::ConfirmOrdinaryChange, .name = "ConfirmOrdinary",
                  .fields = {field<&R::work>(), field<&R::source_fingerprint>(),
                             field<&R::policy_fingerprint>(), field<&R::kind>(), field<&R::basis>(),
                             field<&R::confirmed_at>(), field<&R::artifacts>()});
// The document action inside `change` has an `operation` tag of its own, apart from the one that
// selects this variant.
KIV_RECORD_LAYOUT(host_save_records::DocumentChange, .name = "Document", .fields = {field<&R::change>()});
// The names are matched to the variant's alternatives by position, so both lists must keep the
// same order.
KIV_TAGGED_LAYOUT(host_save_records::HostChange, .tag = "operation",
                  .variants = {"fields", "activate_draft", "confirm_ordinary", "document"});
KIV_RECORD_LAYOUT(host_save_records::HostSaveRequest,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::change>()});
KIV_RECORD_LAYOUT(host_save_records::Backend::Fields,
                  .fields = {field<&R::patch>(), field<&R::before_text>(), field<&R::after_text>()});
KIV_RECORD_LAYOUT(host_save_records::Backend::Document, .fields = {field<&R::input>(), field<&R::preview>()});
// With no fields to read, the object form of this variant tolerates extra keys, unlike the
// variants that have fields.
KIV_RECORD_LAYOUT(host_save_records::Backend::NoChange, .fields = {});
KIV_TAGGED_LAYOUT(host_save_records::Backend, .tag = "backend",
                  .variants = {"fields", "document", "no_change"});
KIV_RECORD_LAYOUT(host_save_records::Plan,
                  .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(), field<&R::root>(),
                             field<&R::request>(), field<&R::request_hash>(), field<&R::project_revision>(),
                             field<&R::backend>()});
KIV_RECORD_LAYOUT(host_save_records::KeptTexts, .fields = {field<&R::before>(), field<&R::after>()});
KIV_RECORD_LAYOUT(host_save_records::Receipt,
                  .fields = {field<&R::plan>(), field<&R::preview_fingerprint>(), field<&R::phase>(),
                             field<&R::project_revision>(), field<&R::proposal_id, AsUlid>(),
                             field<&R::outcome>(), field<&R::texts>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::host_save {

core::Status validate_host_save_request(const HostSaveRequest& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::validate_host_actor(request.actor));
  // The key and the reason have limits of their own; the size of the whole text also bounds the
  // parts that have none, such as the new field values. A failure of any of these conditions gives
  // the same refusal text.
  const bool bounded =
      request.version == 1 &&
      core::text::is_bounded_without_control(request.request_key, core::mutation::kMaxRequestKeyBytes) &&
      core::text::is_bounded(request.reason, kMaxReasonBytes) &&
      core::codec::to_text(request).size() <= kMaxRequestBytes;
  if (!bounded) return core::fail(core::Error::invalid_input(std::string(kRequestRefusal)));
  return {};
}

// Only the project and the key go in, so a retry with the same key but another reason reaches the
// same directory, where the request hash tells the two apart.
core::Result<std::string> directory_identity(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::HostSave);
}

constexpr std::string_view kDirectoryPrefix = "host-save-";

core::Result<std::string> host_save_directory_name(std::string_view project_id,
                                                   std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, directory_identity(project_id, request_key));
  return std::string(kDirectoryPrefix) + identity;
}

bool is_host_save_directory_name(std::string_view name) {
  // The prefix test must come first: substr throws when its start lies beyond the end of a shorter
  // name.
  return name.starts_with(kDirectoryPrefix) &&
         core::hash::is_sha256_hex(name.substr(kDirectoryPrefix.size()));
}

core::Result<std::string> document_request_key(std::string_view project_id, std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, directory_identity(project_id, request_key));
  // The result is 69 bytes, 5 for the prefix and 64 for the digest, however long the caller's key
  // is.
  return "host/" + identity;
}

// The array is put together by hand because a JSON value would sort the request's keys. The hashed
// text looks like ["<project id>",{"version":1,"request_key":...}], without spaces.
std::string fingerprint_value(std::string_view project_id, const HostSaveRequest& request) {
  std::string text = "[";
  text += core::json::compact(core::Json(core::ulid::canonical(project_id)));
  text += ',';
  text += core::codec::to_text(request);
  text += ']';
  return core::hash::sha256_hex(text);
}

// The digest covers the root and both texts, so a plan whose root was rewritten or whose texts
// were cleared gives another value. Compare fingerprints only between plans in the same form.
std::string fingerprint_plan(const Plan& plan) {
  return core::hash::sha256_hex(core::codec::to_text(plan));
}

// Works on its own copy. Only a field save has a locator to rewrite here; for the other backends
// the root alone changes.
Plan portable_plan(Plan plan, const mutation::ProjectPaths& paths) {
  plan.root = std::string(mutation::kPortableRoot);
  if (auto* fields = std::get_if<Backend::Fields>(&plan.backend.value)) {
    std::string& locator = fields->patch.target.meta.source_ref.locator;
    locator = paths.portable_locator(locator);
  }
  return plan;
}

Plan resolved_plan(Plan plan, const mutation::ProjectPaths& paths) {
  // The recorded root is overwritten whatever it was, so a plan written in another folder comes
  // out at this one. The request hash does not cover the root and stays valid.
  plan.root = paths.root().string();
  if (auto* fields = std::get_if<Backend::Fields>(&plan.backend.value)) {
    std::string& locator = fields->patch.target.meta.source_ref.locator;
    locator = paths.locator(locator);
  }
  return plan;
}

core::Result<Receipt> read_receipt(std::string_view text) {
  auto read = core::codec::read_text<Receipt>(text);
  // Every read failure becomes an error of kind Json that keeps the reader's own text.
  if (!read) return core::fail(core::Error::json(read.error().text));
  return read;
}

// Call this while the plan still holds its texts; once receipt_file_form has cleared them, the
// digests would no longer name them.
std::optional<KeptTexts> kept_texts_of(const Plan& plan) {
  const auto* fields = std::get_if<Backend::Fields>(&plan.backend.value);
  if (!fields) return std::nullopt;
  return KeptTexts{.before = core::hash::sha256_hex(fields->before_text),
                   .after = core::hash::sha256_hex(fields->after_text)};
}

Receipt receipt_file_form(Receipt receipt) {
  auto* fields = std::get_if<Backend::Fields>(&receipt.plan.backend.value);
  // A receipt that names no kept texts holds them itself (an earlier release's, whose directory
  // has no files of them), and keeps them there.
  if (!fields || !receipt.texts) return receipt;
  // The receipt was taken by value, so the caller's copy keeps its texts. In the cleared form the
  // digests in `texts` are the only way back to them.
  fields->before_text.clear();
  fields->after_text.clear();
  return receipt;
}

core::Status attach_kept_texts(Receipt& receipt, int directory) {
  if (!receipt.texts) return {};
  auto* fields = std::get_if<Backend::Fields>(&receipt.plan.backend.value);
  // A receipt that names kept texts must be a field save with both plan texts empty, or the plan
  // and the files could disagree. For the same reason a second call is refused once a text has
  // been filled in.
  if (!fields || !fields->before_text.empty() || !fields->after_text.empty())
    return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
  const auto read = [&](const std::string& digest) -> core::Result<std::string> {
    // The digest becomes part of a file name, so its form is checked before anything is opened.
    if (!core::hash::is_sha256_hex(digest))
      return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
    KIV_TRY_ASSIGN(std::string text, mutation::read_bounded_recovery_file(
                                         directory, mutation::kept_text_name(digest), kReceiptBound,
                                         {.oversized = "invalid or oversized host save receipt",
                                          .grew = "host save receipt grew beyond its bound"}));
    // The file's name alone proves nothing about its content; the bytes must hash to the digest
    // the receipt gives.
    if (core::hash::sha256_hex(text) != digest)
      return core::fail(core::Error::source_conflict(std::string(kBindingRefusal)));
    return text;
  };
  // If the second read fails, the first text is already in place, so a caller must drop the
  // receipt on error.
  KIV_TRY_ASSIGN(fields->before_text, read(receipt.texts->before));
  KIV_TRY_ASSIGN(fields->after_text, read(receipt.texts->after));
  return {};
}

}  // namespace kiv::runtime::host_save
