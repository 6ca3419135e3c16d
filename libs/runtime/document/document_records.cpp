/*
 * Gives the document records their text form, from the innermost edit up to the receipt, and
 * derives a plan's fingerprint from that text. The layouts therefore define both what is stored
 * and what a reviewer's fingerprint covers.
 */
#include "runtime/document/document_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"

namespace kiv::core::codec {
using runtime::document::DocumentAction;
using runtime::document::DocumentEdit;
using runtime::document::DocumentRequest;
using runtime::document::Plan;
using runtime::document::Receipt;
KIV_RECORD_LAYOUT(DocumentEdit::Replace, .fields = {field<&R::text>()});
KIV_RECORD_LAYOUT(DocumentEdit::Fragment, .fields = {field<&R::before>(), field<&R::after>()});
// The names follow the order of the variant's alternatives: Replace is "replace", Fragment is
// "fragment". Swapping one list without the other would give an edit the wrong kind.
KIV_TAGGED_LAYOUT(DocumentEdit, .tag = "kind", .variants = {"replace", "fragment"});
KIV_RECORD_LAYOUT(DocumentAction::Edit, .fields = {field<&R::source_id, AsUlid>(),
                                                   field<&R::source_fingerprint>(), field<&R::edit>()});
KIV_RECORD_LAYOUT(DocumentAction::CreateDraft,
                  .fields = {field<&R::path, AsPath>(), field<&R::title>(), field<&R::body>()});
KIV_TAGGED_LAYOUT(DocumentAction, .tag = "operation", .variants = {"edit", "create_draft"});
KIV_RECORD_LAYOUT(DocumentRequest,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::change>()});
// Whatever alters a plan's text, such as an added field or a renamed tag, alters its fingerprint,
// so one computed earlier no longer matches.
KIV_RECORD_LAYOUT(Plan, .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(),
                                   field<&R::root, AsPath>(), field<&R::project_revision>(),
                                   field<&R::request>(), field<&R::manifest_fingerprint>(),
                                   field<&R::path, AsPath>(), field<&R::source>(), field<&R::spec>(),
                                   field<&R::before_fingerprint>(), field<&R::after_fingerprint>()});
KIV_RECORD_LAYOUT(Receipt, .fields = {field<&R::plan>(), field<&R::fingerprint>(), field<&R::phase>(),
                                      field<&R::project_revision>(), field<&R::source_id, AsUlid>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::document {

// The revision is part of the text, so the same request planned at revision 7 and again at 8 has
// two different fingerprints.
std::string plan_fingerprint(const Plan& plan) {
  return core::hash::sha256_fingerprint(core::codec::to_text(plan));
}

}  // namespace kiv::runtime::document
