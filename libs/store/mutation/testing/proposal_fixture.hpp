// A project store with one fresh source and its work item W1 projected with
// full metadata, for the tests of proposals and their application.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/request.hpp"
#include "store/mutation/proposals.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::mutation::testing {

using core::mutation::ProposalAction;

// Has the shape of a SHA-256 fingerprint: the prefix and then 64 hex digits, 71 characters in all.
// The source row, the projected source_ref and the drafts share this one value, so baseline
// comparisons agree unless a test changes one of them.
inline const std::string kFingerprint = "sha256:" + std::string(64, 'a');

// Builds on a project store whose source row and projected work item agree on fingerprint and
// source revision. A test usually goes from patch() through draft() and create() to review(), and
// can then place attempts in the event log without running an application. Helpers read src_ and
// w1_, so they work only after SetUp().
class ProposalTest : public store::testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    src_ = tid("SRC");
    w1_ = tid("W1");
    // The config keys are stored as b, a while patch() lists them as a, b, so the two match only
    // when compared as JSON values, not as text.
    raw_exec(
        fmt::format("UPDATE sources SET fingerprint='{}',revision=2,config_json='{{\"b\":2,\"a\":1}}' "
                    "WHERE id='{}'",
                    kFingerprint, src_));
    // Comes after src_ is set, because meta() copies src_ into the source_ref.
    set_work_payload(w1_, "W1", meta_json(w1_, "W1"));
  }

  // source_revision 2 and the fingerprint repeat what SetUp() wrote to the source row. Revision 3
  // is the item's own and is deliberately a different number, so mixing the two up shows.
  core::ProjectionMeta meta(const std::string& id, const std::string& key) const {
    return core::ProjectionMeta{.id = id,
                                .external_key = key,
                                .revision = 3,
                                .source_ref = {.source_id = src_,
                                               .locator = "SRC.md",
                                               .source_revision = 2,
                                               .source_fingerprint = kFingerprint,
                                               .pointer = "/items/0",
                                               .start_line = 1,
                                               .end_line = 4}};
  }
  core::Json meta_json(const std::string& id, const std::string& key) const {
    core::Json payload = core::codec::to_json(meta(id, key));
    payload["title"] = "Work";
    return payload;
  }
  // Values are spliced into the SQL text between single quotes, so neither the key nor the payload
  // may contain one.
  void set_work_payload(const std::string& id, const std::string& key, const core::Json& payload) {
    raw_exec(fmt::format("UPDATE work_items SET external_key='{}',payload_json='{}' WHERE id='{}'", key,
                         core::json::compact(payload), id));
  }

  core::mutation::MutationPatch patch(const std::string& intent = "retitle") const {
    core::mutation::MutationPatch p;
    p.version = 1;
    // The target carries the same metadata that SetUp() projected, so the patch starts out in
    // agreement with the stored row.
    p.target = {core::EntityKind::WorkItem, meta(w1_, "W1")};
    p.source_config = core::Json{{"a", 1}, {"b", 2}};
    p.intent = intent;
    p.changes = core::Json{{"title", "New title"}};
    return p;
  }
  // The request as a host saves it under `request_key`.
  core::mutation::MutationPatch hosted_patch(const std::string& request_key) const {
    core::mutation::MutationPatch p = patch();
    p.host_edit = core::mutation::HostEditBinding{1,
                                                  request_key,
                                                  std::string(64, 'a'),
                                                  {"codex", "alice", core::HostEditOrigin::Human},
                                                  core::mutation::HostEditAction::Fields};
    return p;
  }
  ProposalDraft draft(core::mutation::MutationPatch p,
                      std::optional<std::string> session = std::nullopt) const {
    // Braced initialisers run left to right, so the operation name is copied out of p before p is
    // moved.
    return ProposalDraft{src_, kFingerprint, std::string(core::mutation::operation_name(p)), std::move(p),
                         std::move(session)};
  }
  // Reads without a project filter, so it relies on the store holding a single project.
  uint64_t revision() { return static_cast<uint64_t>(raw_int("SELECT project_revision FROM projects")); }

  // Passes the revision as it stands at the call. A test of a stale revision has to call
  // create_proposal itself.
  core::Result<ProposalWrite<MutationProposal>> create(const ProposalDraft& d) {
    return create_proposal(store_, p_, revision(), d);
  }
  core::Result<ProposalWrite<MutationProposal>> review(const std::string& id, ProposalAction action,
                                                       std::string_view actor = "alice",
                                                       std::string_view reason = "looks right") {
    return review_proposal(store_, p_, id, revision(), action, actor, reason);
  }
  // An application start of `proposal_id` recorded directly in the log.
  std::string add_attempt(std::string_view tag, const std::string& proposal_id, uint64_t at_revision) {
    // The one id serves as both the event id and the write plan id.
    const std::string id = tid(tag);
    const std::string payload = fmt::format(
        R"({{"proposal_id":"{}","source_id":"{}","source_write_confirmed":false,"write_plan":{{"id":"{}",)"
        R"("before_fingerprint":"{}","after_fingerprint":"{}","before_size":1,"after_size":2,)"
        R"("target_after_hash":"h"}}}})",
        proposal_id, src_, id, kFingerprint, kFingerprint);
    // The insert leaves the project revision alone and sets created_at to 0, so attempts can't be
    // told apart by time; the caller places them with at_revision.
    raw_exec(
        fmt::format("INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,"
                    "created_at) VALUES('{}','{}','proposal.apply_started','normal','{}',{},0)",
                    id, p_, payload, at_revision));
    return id;
  }
  // Ties the failure to its start through attempt_event_id alone. The proposal row keeps its
  // status.
  void resolve_attempt(std::string_view tag, const std::string& attempt_id, uint64_t at_revision) {
    raw_exec(
        fmt::format("INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,"
                    "created_at) VALUES('{}','{}','proposal.apply_failed','normal',"
                    "'{{\"attempt_event_id\":\"{}\"}}',{},0)",
                    tid(tag), p_, attempt_id, at_revision));
  }

  std::string src_;
  std::string w1_;
};

}  // namespace kiv::store::mutation::testing
