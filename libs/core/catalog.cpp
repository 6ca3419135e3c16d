#include "core/catalog.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(Scope, .unknown = Unknown::Skip, .fields = {field<&R::type>(), field<&R::value>()});

KIV_RECORD_LAYOUT(DocumentVersion, .fields = {field<&R::source_id, AsUlid>(), field<&R::external_key>(),
                                              field<&R::source_fingerprint>()});

KIV_RECORD_LAYOUT(DecisionAdoption,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::candidate>(), field<&R::supersedes>(),
                             field<&R::content_fingerprint>()});

KIV_RECORD_LAYOUT(Goal, .fields = {flattened<&R::meta>(), field<&R::title>(), field<&R::status>(),
                                   field<&R::priority>(), field<&R::success_criteria>(),
                                   field<&R::summary>().defaulted()});

KIV_RECORD_LAYOUT(Plan, .fields = {flattened<&R::meta>(), field<&R::title>(), field<&R::status>(),
                                   field<&R::scope>(), field<&R::summary>(), field<&R::kind>(),
                                   field<&R::acceptance>().defaulted()});

KIV_RECORD_LAYOUT(Rule, .fields = {flattened<&R::meta>(), field<&R::text>(), field<&R::severity>(),
                                   field<&R::scope>(), field<&R::unresolved>()});

KIV_RECORD_LAYOUT(WorkItem,
                  .fields = {field<&R::archived>().defaulted().omit_when_default(),
                             field<&R::ordinary_completion>().omit_when_absent(), flattened<&R::meta>(),
                             field<&R::title>(), field<&R::kind>(), field<&R::owner>(), field<&R::required>(),
                             field<&R::raw_status>(), field<&R::status>(), field<&R::priority>(),
                             field<&R::milestone>(), field<&R::score>(), field<&R::evidence_level>(),
                             field<&R::summary>(), field<&R::next_action>(), field<&R::blocker>(),
                             field<&R::acceptance>(), field<&R::tags>(), field<&R::paths>()});

KIV_RECORD_LAYOUT(Decision, .fields = {flattened<&R::meta>(), field<&R::title>(), field<&R::status>(),
                                       field<&R::raw_status>().defaulted(), field<&R::decision>(),
                                       field<&R::rationale>(), field<&R::affected_keys>(), field<&R::paths>(),
                                       field<&R::adoption>().omit_when_absent(),
                                       field<&R::superseded_by>().omit_when_absent()});

KIV_RECORD_LAYOUT(Edge, .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(), field<&R::from_kind>(),
                             field<&R::from_key>(), field<&R::relation>(), field<&R::to_kind>(),
                             field<&R::to_key>(), field<&R::required>(), field<&R::revision>(),
                             field<&R::source_ref>()});

KIV_RECORD_LAYOUT(Catalog, .unknown = Unknown::Skip,
                  .fields = {field<&R::goals>(), field<&R::plans>(), field<&R::rules>(),
                             field<&R::work_items>(), field<&R::edges>(), field<&R::decisions>(),
                             field<&R::evidence>(), field<&R::warnings>(),
                             field<&R::workstream_projection>().omit_when_absent()});

}  // namespace kiv::core::codec
