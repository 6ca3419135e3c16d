// The records the store keeps about work branches: the branch row, the
// switch of the project's current branch, and the closure receipt with the
// records nested in it (open loops and their settlement, the merge
// observation). None has a table of its own except the row: they live in the
// payloads of the branch events, so each has one JSON form, read back when a
// branch is checked against its receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/branch/branch_close.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "core/names.hpp"
#include "store/records/branch_status.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::branch {

using records::branch_is;
using records::branch_word;
using records::BranchStatus;
using records::closed_status;

// One row of `branches`.
struct BranchRecord {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<std::string> parent_branch_id;  // none: forked from the main line
  std::optional<std::string> git_ref;           // the ref observed at creation
  uint64_t fork_project_revision = 0;
  std::string
      status;  // a BranchStatus word; kept as text so an unknown stored word reads and fails as before
  uint64_t revision = 0;
  bool operator==(const BranchRecord&) const = default;
};

// The `branches` columns in record order.
const sqlite::RowLayout<BranchRecord>& branch_row();

// An optional id or text as a JSON value: the text, or null when absent.
core::Json optional_text_value(const std::optional<std::string>& value);

// A change of the project's current branch; none stands for the main line.
struct BranchSwitch {
  std::optional<std::string> previous_branch_id;
  std::optional<std::string> current_branch_id;
  uint64_t retained_active_sessions = 0;
  uint64_t retained_active_claims = 0;
  bool operator==(const BranchSwitch&) const = default;
};

// One open loop of the latest checkpoint of a session on a closing branch.
struct BranchOpenLoop {
  std::string checkpoint_id;
  uint64_t checkpoint_revision = 0;
  std::string session_id;
  std::optional<std::string> work_item_id;
  uint64_t index = 0;  // position in the checkpoint's open loops, from 0
  std::string text;
  bool operator==(const BranchOpenLoop&) const = default;
};

// What the closing caller observed of the merge: the two Git refs and the
// target's head, or a merge report file.
struct BranchMergeObservation {
  struct Git {
    core::GitRefBinding source;
    core::GitRefBinding target;
    std::string head_sha;
    bool operator==(const Git&) const = default;
  };
  struct Source {
    std::string locator;
    std::string sha256;
    uint64_t size = 0;
    int64_t observed_at = 0;
    bool operator==(const Source&) const = default;
  };
  std::variant<Git, Source> value;
  bool operator==(const BranchMergeObservation&) const = default;
};

// How one open loop was settled; a carried loop names the work that took it
// over and the event that recorded the hand-over.
struct BranchLoopReceipt {
  BranchOpenLoop original;
  core::branch::BranchLoopResolution resolution;
  std::optional<core::ProjectionMeta> carried_to;
  std::optional<std::string> carry_event_id;
  bool operator==(const BranchLoopReceipt&) const = default;
};

// The immutable receipt of a branch closure, carried by the "branch.closed"
// event and by the summary event of the same revision.
struct BranchCloseReceipt {
  uint32_t version = 1;
  std::string branch_id;
  uint64_t branch_revision = 0;
  core::branch::BranchCloseOutcome outcome = core::branch::BranchCloseOutcome::Abandoned;
  std::optional<std::string> target_branch_id;
  std::string actor;
  std::string reason;
  std::string summary;  // the full text; only the event summary is cut
  uint64_t source_project_revision = 0;
  std::vector<core::branch::BranchSourceVersion> source_versions;
  std::optional<BranchMergeObservation> merge;
  std::vector<BranchLoopReceipt> open_loops;
  std::vector<std::string> retained_session_ids;
  std::optional<std::string> previous_branch_id;
  std::optional<std::string> current_branch_id;
  std::string summary_event_id;
  bool operator==(const BranchCloseReceipt&) const = default;
};

// A closure receipt verified against the branch row and its summary event.
struct BranchClosure {
  BranchCloseReceipt receipt;
  std::string closed_event_id;
  uint64_t closed_project_revision = 0;
  bool operator==(const BranchClosure&) const = default;
};

// A branch row proven to agree with its creation receipt and, when closed,
// with its closure receipt.
struct VerifiedBranch {
  BranchRecord branch;
  std::optional<std::string> creation_event_id;
  std::optional<core::GitRefBinding> git_binding;
  std::optional<BranchClosure> closure;
  bool operator==(const VerifiedBranch&) const = default;
};

// The value forms the branch events carry. A repository root that is not
// UTF-8 cannot be written: Json "path contains invalid UTF-8 characters".
core::Result<core::Json> git_ref_binding_to_value(const core::GitRefBinding& binding);
core::Result<core::Json> branch_close_receipt_to_value(const BranchCloseReceipt& receipt);

}  // namespace kiv::store::branch

namespace kiv::core::codec {

KIV_RECORD(store::branch::BranchRecord);
KIV_RECORD(store::branch::BranchSwitch);
KIV_RECORD(store::branch::BranchOpenLoop);
KIV_RECORD(store::branch::BranchMergeObservation::Git);
KIV_RECORD(store::branch::BranchMergeObservation::Source);
KIV_RECORD(store::branch::BranchLoopReceipt);
KIV_RECORD(store::branch::BranchCloseReceipt);
KIV_RECORD(store::branch::BranchClosure);

// Tagged by its member `kind` ("git" or "source"); also read from an array, the kind first.
KIV_TAGGED(store::branch::BranchMergeObservation);

}  // namespace kiv::core::codec
