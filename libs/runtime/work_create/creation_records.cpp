/*
 * Gives the three creation records their written form and hashes a plan for review. Each layout
 * fixes the keys and their order, so adding, renaming or moving a plan field changes the plan's
 * text and with it its fingerprint.
 */
#include "runtime/work_create/creation_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"

namespace kiv::core::codec {
using runtime::work_create::CreateWorkInput;
using runtime::work_create::Plan;
using runtime::work_create::Receipt;
// Three leading values are enough in the array form: `[1,"key","Title"]` reads with no source id
// and empty fields, while `[1,"key"]` is refused for its length.
KIV_RECORD_LAYOUT(CreateWorkInput, .min_elements = 3,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::title>(),
                             field<&R::source_id, AsUlid>().defaulted(),
                             field<&R::fields>().defaulted().omit_when_default()});
KIV_RECORD_LAYOUT(Plan, .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(),
                                   field<&R::project_root, AsPath>(), field<&R::project_revision>(),
                                   field<&R::request>(), field<&R::source>(), field<&R::external_key>(),
                                   field<&R::before_fingerprint>(), field<&R::after_fingerprint>()});
// `work_id` has no omit rule, so a receipt without one is written with a null.
KIV_RECORD_LAYOUT(Receipt, .fields = {field<&R::plan>(), field<&R::preview_fingerprint>(), field<&R::phase>(),
                                      field<&R::work_id, AsUlid>(), field<&R::project_revision>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::work_create {

std::string preview_fingerprint(const Plan& plan) {
  return core::hash::sha256_fingerprint(core::codec::to_text(plan));
}

}  // namespace kiv::runtime::work_create
