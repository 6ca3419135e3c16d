// The L0 bootstrap: what a caller asks for, the record a bootstrap returns,
// its two JSON forms and its context hash. The hash covers a schema header,
// the request, the record and the rendered text, so that two bootstraps with
// one hash showed an agent the same facts. A bootstrap read under a
// workstream binding hashes a form without the revision-bound members, so
// its hash holds still while the work, rules, session and checkpoint do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "context/token_budget.hpp"
#include "context/values/record_views.hpp"
#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "store/executions/execution_record.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::context::bootstrap {

inline constexpr uint64_t kMinBudget = kMinTokenBudget;
inline constexpr uint64_t kMaxBudget = kMaxTokenBudget;
inline constexpr uint64_t kDefaultBudget = 1000;
inline constexpr std::string_view kLevel = "L0";
inline constexpr std::string_view kTokenScope =
    "rendered_context; excludes transport envelope and surrounding conversation";

// What a caller asks for; each caller fills every field.
struct BootstrapRequest {
  std::optional<std::string> work_item_key;
  std::optional<std::string> session_id;  // ULID
  std::optional<std::string> agent_id;
  uint64_t token_budget = 0;
  bool operator==(const BootstrapRequest&) const = default;
};

// The selected work item as the bootstrap shows it.
struct BootstrapWorkRow {
  std::string id;  // ULID
  std::string external_key;
  std::string title;
  std::optional<std::string> phase;
  core::WorkStatus status = core::WorkStatus::Unknown;
  std::string raw_status;
  std::string next_action;
  std::optional<std::string> blocker;
  uint64_t revision = 0;
  core::SourceRef source_ref;
  bool operator==(const BootstrapWorkRow&) const = default;
};

struct BootstrapGap {
  std::string code;
  std::string reference;
  std::string reason;
  bool operator==(const BootstrapGap&) const = default;
};

struct Bootstrap {
  std::string project_id;  // ULID
  std::string project_key;
  std::string project_name;
  uint64_t project_revision = 0;
  std::optional<std::string> branch_id;  // ULID; absent on the main line
  std::optional<BootstrapWorkRow> work;
  std::string selection_basis;
  std::optional<store::sessions::SessionRecord> session;
  std::optional<store::sessions::CheckpointRecord> checkpoint;
  std::string checkpoint_origin;  // session, handoff, previous_closed_session, none
  std::vector<store::executions::Execution> executions;
  std::vector<values::RuleView> critical_rules;  // ascending rule id
  std::vector<budget::SourceVersion> source_revisions;
  std::vector<BootstrapGap> gaps;
  bool complete = false;
  bool execution_context_complete = false;
};

struct BootstrapContext {
  std::string level{kLevel};
  std::optional<budget::WorkstreamBinding> workstream_identity;  // left out when absent
  Bootstrap context;
  std::string rendered_context;
  std::string context_hash;  // 64 lower-case hex digits
  uint64_t token_estimate = 0;
  uint64_t token_budget = 0;
  std::string tokenizer{budget::kTokenizer};
  std::string token_scope{kTokenScope};
};

BootstrapWorkRow work_row_from_item(const core::WorkItem& item);

// {locator, source_id}: where an entity comes from, without revision or fingerprint.
core::Json source_identity_value(const core::SourceRef& ref);

// One {adapter, config, format, id, role} object per active source in the set, in the
// active sources' order.
core::Json collect_source_descriptors(const std::vector<values::SourceRecord>& active_sources,
                                      const std::vector<std::string>& source_set);

// "kiv.workstream_bootstrap.v1\0o200k_base\0" and "kiv.bootstrap.v2\0o200k_base\0".
void hash_schema_header(core::hash::Sha256Stream& stream);
void hash_plain_schema_header(core::hash::Sha256Stream& stream);

// The context hash as 64 lower-case hex digits. With a binding, `descriptors` are those of the
// bootstrap's source set (collect_source_descriptors); without one they are not used.
std::string bootstrap_context_hash(const BootstrapRequest& request, const Bootstrap& bootstrap,
                                   const std::string& rendered_text,
                                   const std::optional<budget::WorkstreamBinding>& binding,
                                   const core::Json& descriptors);
// The same, given the compact record (`codec::to_text` of `bootstrap`) a caller has already written.
std::string bootstrap_context_hash(const BootstrapRequest& request, const Bootstrap& bootstrap,
                                   std::string_view record_text, const std::string& rendered_text,
                                   const std::optional<budget::WorkstreamBinding>& binding,
                                   const core::Json& descriptors);

}  // namespace kiv::context::bootstrap

namespace kiv::core::codec {
KIV_RECORD(context::bootstrap::BootstrapRequest);
KIV_RECORD(context::bootstrap::BootstrapWorkRow);
KIV_RECORD(context::bootstrap::BootstrapGap);
KIV_RECORD(context::bootstrap::Bootstrap);
KIV_RECORD(context::bootstrap::BootstrapContext);
}  // namespace kiv::core::codec
