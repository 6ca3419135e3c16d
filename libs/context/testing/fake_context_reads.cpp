/*
 * Answers the context compiler's store reads by scanning tables that a test fills directly. The
 * FakeContextReads lookups raise `reads` before anything else, so a failed lookup counts too,
 * while the two verify methods leave the count alone. open_scoped_read hands out a FakeScopedRead
 * that looks at the same live tables through is_visible, without counting. Both ways of finding an
 * active session end in pick_active and differ in the visibility test and in whether a session id
 * can be given. The builders at the end make minimal records to put in the tables.
 */
#include "context/testing/fake_context_reads.hpp"

#include <fmt/format.h>

#include "core/query/scope_paths.hpp"

namespace kiv::context::testing {
namespace {

// In the scoped lookups an unknown id and a hidden one both end here, so the error does not tell a
// caller whether the record exists.
core::Error access_denied() {
  return core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::AccessDenied));
}

// Narrows the active, visible sessions by the filters given and insists on exactly one match: none
// is not_found, two or more are invalid_input. Two active sessions of one agent on the same branch
// are therefore ambiguous when only that agent and branch are passed.
core::Result<reads::SessionRecord> pick_active(
    const std::vector<reads::SessionRecord>& sessions, const std::optional<std::string>& session_id,
    const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& branch_id,
    const std::function<bool(const reads::SessionRecord&)>& visible) {
  // Pointers into `sessions`, valid because nothing changes the vector during the call; the result
  // is a copy.
  std::vector<const reads::SessionRecord*> found;
  for (const auto& s : sessions) {
    if (s.status != "active" || !visible(s)) continue;
    if (session_id && s.id != *session_id) continue;
    // Compares optional with optional, so a session without a work item never matches a requested
    // one.
    if (work_item_id && s.work_item_id != work_item_id) continue;
    if (agent_id && s.agent_id != *agent_id) continue;
    // Unlike the other filters, a null branch_id still filters: it keeps only sessions without a
    // branch. Naming a session turns this test off, so session S1 on branch B is found by its id
    // even when branch_id is null.
    if (!session_id && s.branch_id != branch_id) continue;
    found.push_back(&s);
  }
  if (found.empty())
    return core::fail(core::Error::not_found("active session matching the supplied identity"));
  if (found.size() > 1)
    return core::fail(core::Error::invalid_input(fmt::format(
        "multiple active sessions match; specify --session: {}, {}", found[0]->id, found[1]->id)));
  return *found[0];
}

// Keeps a reference to the store, not a copy: changes made to the tables or to `visible` after
// opening show in later calls, and the store must outlive this object.
class FakeScopedRead : public reads::ScopedRead {
 public:
  explicit FakeScopedRead(FakeContextReads& store) : store_(store) {}

  // Accepts an id or an external key. Hidden items are dropped before the matches are counted, so
  // a hidden item with the same key neither causes ambiguity nor shows in the error.
  core::Result<reads::SourcedWorkItem> resolve_visible_work(const std::string& key) override {
    std::vector<const reads::SourcedWorkItem*> found;
    for (const auto& w : store_.work_items)
      if ((w.item.meta.id == key || w.item.meta.external_key == key) && store_.is_visible(w.item.meta.id))
        found.push_back(&w);
    if (found.empty()) return core::fail(access_denied());
    // Archived items still count here, so an archived and an active item that share a key are
    // ambiguous.
    if (found.size() > 1) return core::fail(core::Error::invalid_input("ambiguous visible object reference"));
    // Comes after the visibility filter, so only a caller who may see the item learns that it is
    // archived.
    if (found[0]->item.archived)
      return core::fail(core::Error::not_found("active work item " + found[0]->item.meta.id));
    return *found[0];
  }
  core::Result<std::vector<reads::SourcedWorkItem>> list_visible_work_items() override {
    std::vector<reads::SourcedWorkItem> out;
    for (const auto& w : store_.work_items)
      if (!w.item.archived && store_.is_visible(w.item.meta.id)) out.push_back(w);
    return out;
  }
  core::Result<std::vector<reads::Goal>> list_visible_goals() override {
    std::vector<reads::Goal> out;
    for (const auto& g : store_.goals)
      if (store_.is_visible(g.meta.id)) out.push_back(g);
    return out;
  }
  // Does not look at the status, so a visible session that is no longer active is returned as
  // well.
  core::Result<reads::SessionRecord> resolve_visible_session(const std::string& session_id) override {
    for (const auto& s : store_.sessions)
      if (s.id == session_id)
        return store_.is_visible(s.id) ? core::Result<reads::SessionRecord>(s) : core::fail(access_denied());
    return core::fail(access_denied());
  }
  // Passes no session id, so the branch filter in pick_active applies on each call, and a null
  // branch_id finds only sessions without a branch.
  core::Result<reads::SessionRecord> find_visible_active_session(
      const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
      const std::optional<std::string>& branch_id) override {
    return pick_active(store_.sessions, std::nullopt, work_item_id, agent_id, branch_id,
                       [this](const reads::SessionRecord& s) { return store_.is_visible(s.id); });
  }

 private:
  FakeContextReads& store_;
};

}  // namespace

core::Result<reads::ProjectRecord> FakeContextReads::find_project_by_id(const std::string& project_id) {
  ++reads;
  if (project_id != project.id) return core::fail(core::Error::not_found("project " + project_id));
  // Runs on the stored record before it is copied, so this call already returns the change and
  // later calls build on it: a hook that adds one to a revision of 1 yields 2 on the first read
  // and 3 on the second. An unknown id returns earlier and does not run it.
  if (on_project_read) on_project_read(project);
  return project;
}

core::Result<std::vector<values::SourceRecord>> FakeContextReads::list_active_sources(const std::string&) {
  ++reads;
  return sources;
}

// The first unarchived match in table order wins; a repeated key is no error here, unlike in
// resolve_visible_work.
core::Result<reads::SourcedWorkItem> FakeContextReads::find_work_item_by_key(const std::string&,
                                                                             const std::string& key) {
  ++reads;
  for (const auto& w : work_items)
    if (!w.item.archived && w.item.meta.external_key == key) return w;
  return core::fail(core::Error::not_found("work_items " + key));
}

// Matches on the item's id, not its external key, and returns the whole record.
core::Result<reads::SourcedWorkItem> FakeContextReads::work_external_key(const std::string&,
                                                                         const std::string& work_item_id) {
  ++reads;
  for (const auto& w : work_items)
    if (!w.item.archived && w.item.meta.id == work_item_id) return w;
  return core::fail(core::Error::not_found("active work item " + work_item_id));
}

core::Result<std::vector<reads::SourcedWorkItem>> FakeContextReads::list_work_items(const std::string&) {
  ++reads;
  std::vector<reads::SourcedWorkItem> out;
  for (const auto& w : work_items)
    if (!w.item.archived) out.push_back(w);
  return out;
}

// Assesses each rule against the scope and returns them all in table order; a rule that does not
// apply is marked by its applicability, not left out.
core::Result<std::vector<values::RuleApplicability>> FakeContextReads::list_rules(
    const std::string&, const request::WorkScope& scope, std::span<const core::query::PathScope> path_reach) {
  ++reads;
  // Initialised by position, so the values must stay in the order of RuleScopeContext's fields;
  // swapping two of the same type would still compile.
  core::query::RuleScopeContext context{scope.project_key, scope.paths,
                                        scope.tags,        scope.work_item_key,
                                        scope.agent_id,    {path_reach.begin(), path_reach.end()}};
  std::vector<values::RuleApplicability> out;
  for (const auto& r : rules) {
    auto assessed = core::query::assess_rule_applicability(r.item, r.source.freshness, context);
    out.push_back({r, assessed.applicability, assessed.reasons});
  }
  return out;
}

// Without a hook the value is accepted, so a test sets review_output only to inspect or refuse it.
core::Status FakeContextReads::verify_reviewed_output(const core::Json& value) {
  return review_output ? review_output(value) : core::Status{};
}

core::Status FakeContextReads::verify_reviewed_items(const std::string&,
                                                     const std::vector<budget::EntityRef>& entities,
                                                     const std::string& text) {
  return review_items ? review_items(entities, text) : core::Status{};
}

core::Result<reads::CheckedBranch> FakeContextReads::load_branch_checked(const std::string&,
                                                                         const std::string& branch_id) {
  ++reads;
  for (const auto& b : branches)
    if (b.branch.id == branch_id) return b;
  return core::fail(core::Error::not_found("work branch " + branch_id));
}

// Finds a session by id whatever its status; select_active_session is the one that requires an
// active one.
core::Result<reads::SessionRecord> FakeContextReads::load_session(const std::string&,
                                                                  const std::string& session_id) {
  ++reads;
  for (const auto& s : sessions)
    if (s.id == session_id) return s;
  return core::fail(core::Error::not_found("session " + session_id));
}

core::Result<reads::SessionRecord> FakeContextReads::select_active_session(
    const std::string&, const std::optional<std::string>& session_id,
    const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& branch_id) {
  ++reads;
  // Ignores `visible`: that set limits scoped reads only.
  return pick_active(sessions, session_id, work_item_id, agent_id, branch_id,
                     [](const reads::SessionRecord&) { return true; });
}

core::Result<bool> FakeContextReads::catalog_is_source_mode(const std::string&) {
  ++reads;
  return source_mode;
}

core::Result<std::vector<reads::WorkstreamCatalogEntry>> FakeContextReads::read_workstream_catalog(
    const std::string&) {
  ++reads;
  return catalog;
}

core::Result<std::unique_ptr<reads::ScopedRead>> FakeContextReads::open_scoped_read(
    const std::string& project_id, const reads::ReadPrincipal& principal,
    const reads::ScopedReadBinding& binding) {
  ++reads;
  // A refused open still counts as a read but leaves last_principal and last_binding as they were.
  if (principal.identity != project_id) return core::fail(access_denied());
  last_principal = principal;
  last_binding = binding;
  return std::unique_ptr<reads::ScopedRead>(std::make_unique<FakeScopedRead>(*this));
}

values::SourceRecord make_source(std::string id, std::string domain, core::SourceFreshness freshness) {
  values::SourceRecord s;
  s.id = std::move(id);
  s.project_id = "01HZX3V8K9Q2M4N6P7R8S9T0VA";
  // Must come before `domain` is moved from on the next line. The domain "rules" gives the locator
  // "rules.md".
  s.locator = domain + ".md";
  s.domain = std::move(domain);
  s.role = "primary";
  s.format = "markdown";
  s.adapter = "markdown";
  s.revision = 1;
  // 64 hex digits, the length of a SHA-256 digest, so the value has the right shape without
  // hashing anything.
  s.fingerprint = "sha256:" + std::string(64, 'a');
  s.freshness = freshness;
  s.config = core::Json::object();
  return s;
}

reads::SourcedWorkItem make_work_item(std::string id, std::string key, core::WorkStatus status,
                                      const values::SourceRecord& source, uint64_t project_revision) {
  reads::SourcedWorkItem w;
  w.item.meta.id = std::move(id);
  w.item.meta.external_key = std::move(key);
  w.item.meta.revision = 1;
  // Only the id and locator go into source_ref; the full source record is kept beside the item in
  // `source`.
  w.item.meta.source_ref.source_id = source.id;
  w.item.meta.source_ref.locator = source.locator;
  w.item.status = status;
  w.item.raw_status = std::string(core::codec::enum_name(status));
  w.item.acceptance = {"it works"};
  w.item.next_action = "do it";
  w.source = source;
  w.project_revision = project_revision;
  return w;
}

// Severity and scope may be null, which makes a rule that states neither.
values::SourcedRule make_rule(std::string id, std::string key, std::optional<core::Severity> severity,
                              std::optional<core::Scope> scope, const values::SourceRecord& source,
                              uint64_t project_revision) {
  values::SourcedRule r;
  r.item.meta.id = std::move(id);
  r.item.meta.external_key = std::move(key);
  r.item.meta.revision = 1;
  r.item.meta.source_ref.source_id = source.id;
  r.item.meta.source_ref.locator = source.locator;
  r.item.text = "rule text";
  r.item.severity = severity;
  r.item.scope = std::move(scope);
  r.source = source;
  r.project_revision = project_revision;
  return r;
}

// Leaves branch_id unset, so pick_active finds this session only by its id or with a null
// branch_id, unless the test sets a branch afterwards.
reads::SessionRecord make_session(std::string id, std::string project_id,
                                  std::optional<std::string> work_item_id, std::string agent_id) {
  reads::SessionRecord s;
  s.id = std::move(id);
  s.project_id = std::move(project_id);
  s.work_item_id = std::move(work_item_id);
  s.agent_id = std::move(agent_id);
  s.status = "active";
  return s;
}

}  // namespace kiv::context::testing
