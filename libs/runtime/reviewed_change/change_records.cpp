/*
 * Ties each change record to the member names it has as data, and the `Change` variant to its
 * `kind` tags.
 */
#include "runtime/reviewed_change/change_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
namespace reviewed_change_codec = runtime::reviewed_change;
KIV_RECORD_LAYOUT(reviewed_change_codec::WorkEditChange, .name = "WorkEdit",
                  .fields = {field<&R::work>(), field<&R::fields>(), field<&R::source_fingerprint>()});
KIV_RECORD_LAYOUT(reviewed_change_codec::CreateChange, .name = "Create",
                  .fields = {field<&R::title>(), field<&R::source_id>(), field<&R::fields>().defaulted()});
KIV_RECORD_LAYOUT(reviewed_change_codec::BatchEditChange, .name = "Batch", .fields = {field<&R::change>()});
KIV_RECORD_LAYOUT(reviewed_change_codec::HostEditChange, .name = "Edit", .fields = {field<&R::change>()});
// The tags stand in the order of the alternatives of `Change::value`: "batch" is third in both.
// Keep the two lists in step.
KIV_TAGGED_LAYOUT(reviewed_change_codec::Change, .tag = "kind",
                  .variants = {"work_edit", "create", "batch", "edit"});
}  // namespace kiv::core::codec
