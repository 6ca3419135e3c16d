/*
 * Selects the session and work item an agent continues with, gathers what bears on them into a
 * `Bootstrap` record, renders it as text and returns it with a hash and a token count.
 * `build_bootstrap` screens the request, brings the sources up to date and hands
 * `resolve_bootstrap` the reads of one snapshot. From there control splits on whether a workstream
 * boundary opened: the scoped form asks through `ScopedRead`, the plain form through project-wide
 * reads. Both add to one ordered set of source ids and one list of gaps. Reviewed-content, secret
 * and budget checks run on the finished record and text before the hash is taken.
 */
#include "context/bootstrap/bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "context/bootstrap/bootstrap_text.hpp"
#include "context/budget/token_count.hpp"
#include "context/request/context_request.hpp"
#include "context/rules/rule_context.hpp"
#include "context/selection/work_selection.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/findings.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::context::bootstrap {

namespace {

using store::executions::Execution;

// What the plain or scoped selection settled on. `basis` stays "none" until a work item is found,
// and `branch` later narrows the checkpoints and executions that are read.
struct Selection {
  std::optional<reads::SessionRecord> session;
  std::optional<reads::SourcedWorkItem> work;
  std::string basis = "none";
  std::optional<std::string> branch;
};

// Separates an absent row from a failed read: `select_plain` turns the first into an empty choice
// or a gap and ends the call on anything else.
bool is_not_found(const core::Error& e) {
  return e.kind == core::ErrorKind::NotFound;
}

// A value that is absent counts as blank too, so both cases lead to the same gap.
bool blank(const std::optional<std::string>& text) {
  return !text || core::text::is_blank(*text);
}

// An ordered set: first insertion wins the position.
void add_source(std::vector<std::string>& set, const std::string& id) {
  if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
}

void add_gap(std::vector<BootstrapGap>& gaps, std::string_view code, std::string reference,
             std::string reason) {
  gaps.push_back({std::string(code), std::move(reference), std::move(reason)});
}

// Selects without a workstream boundary. An explicit work key comes first, then the work of the
// session, then the project's single current item. Missing work is not an error here; `out.work`
// stays empty and the caller records a gap.
core::Result<Selection> select_plain(reads::ContextReads& store, const reads::ProjectRecord& project,
                                     const BootstrapRequest& request, std::vector<BootstrapGap>& gaps) {
  Selection out;
  if (request.work_item_key) {
    KIV_TRY_ASSIGN(reads::SourcedWorkItem work,
                   store.find_work_item_by_key(project.id, *request.work_item_key));
    out.work = std::move(work);
  }
  if (request.session_id) {
    KIV_TRY_ASSIGN(reads::SessionRecord session, store.load_session(project.id, *request.session_id));
    bool other_agent = request.agent_id && session.agent_id != *request.agent_id;
    // A session with no work item differs from any requested work as well, so naming both a work
    // key and such a session is refused.
    bool other_work = out.work && session.work_item_id != out.work->item.meta.id;
    if (other_agent || other_work)
      return core::fail(core::Error::invalid_input("session does not match requested agent or work"));
    out.session = std::move(session);
  } else {
    std::optional<std::string> work_id;
    if (out.work) work_id = out.work->item.meta.id;
    // With no session named, an active one is looked up under the same agent, work and branch
    // limits. Finding none is normal and leaves `out.session` empty; other errors end the call.
    auto session = store.select_active_session(project.id, std::nullopt, work_id, request.agent_id,
                                               project.current_branch_id);
    if (session)
      out.session = std::move(*session);
    else if (!is_not_found(session.error()))
      return core::fail(std::move(session).error());
  }

  if (request.work_item_key) {
    out.basis = "explicit_work";
  } else if (out.session && out.session->work_item_id) {
    // The session's work may have left the current sources. It then stays unselected with basis
    // "none", and the caller adds its own `work_selection_required` gap, so this one case yields
    // two gaps.
    const std::string& id = *out.session->work_item_id;
    auto work = store.work_external_key(project.id, id);
    if (work) {
      out.work = std::move(*work);
      out.basis = "session";
    } else if (is_not_found(work.error())) {
      add_gap(gaps, "retired_session_work", id, "session work is no longer projected from current sources");
    } else {
      return core::fail(std::move(work).error());
    }
  } else {
    // Reached only when neither the request nor the session names work. One current item is taken
    // and none leaves the choice open, but two or more are an error that lists the keys: A-1 and
    // A-2 end the message with "--work: A-1, A-2".
    KIV_TRY_ASSIGN(std::vector<reads::SourcedWorkItem> current, store.list_current_work_items(project.id));
    if (current.size() >= 2) {
      std::string keys;
      for (const auto& w : current) keys += (keys.empty() ? "" : ", ") + w.item.meta.external_key;
      return core::fail(core::Error::invalid_input("multiple current work items; specify --work: " + keys));
    }
    if (current.size() == 1) {
      out.work = std::move(current[0]);
      out.basis = "source_current";
    }
  }
  // A selected session decides the branch by itself; the project's current branch counts only when
  // there is no session.
  out.branch = out.session ? out.session->branch_id : project.current_branch_id;
  return out;
}

// Selects inside the boundary, where the scoped read decides which sessions are visible. Unlike
// `select_plain`, it fails when no work is found, so a scoped `Selection` that is returned has its
// work set.
core::Result<Selection> select_scoped(reads::ContextReads& store, const reads::ProjectRecord& project,
                                      const request::ContextRequest& context_request,
                                      reads::ScopedRead& scoped) {
  Selection out;
  // The requested session is resolved first because `select_work` takes its branch as an input.
  if (context_request.session_id) {
    KIV_TRY_ASSIGN(reads::SessionRecord session, scoped.resolve_visible_session(*context_request.session_id));
    out.branch = session.branch_id;
  }
  KIV_TRY_ASSIGN(selection::WorkSelection selected,
                 selection::select_work(store, project, out.branch, context_request, &scoped));
  if (!selected.work)
    return core::fail(
        core::Error::context_incomplete("No current task in the selected workstream; specify a work item"));
  out.session = std::move(selected.session);
  out.work = std::move(selected.work);
  out.basis = std::string(selection::basis_name(selected.basis));
  return out;
}

// The later of the session's own checkpoint and the one handed to it; a full tie goes to the hand-off.
std::optional<CheckpointRecord> later_checkpoint(std::optional<CheckpointRecord> own,
                                                 std::optional<CheckpointRecord> handed) {
  if (!own) return handed;
  if (!handed) return own;
  // Compared in order: project revision, then creation time, then id. A checkpoint at revision 9
  // beats one at revision 8 even if the latter was created later.
  auto key = [](const CheckpointRecord& c) { return std::tie(c.project_revision, c.created_at, c.id); };
  return key(*own) > key(*handed) ? std::move(own) : std::move(handed);
}

// Names a rule in a gap. The scoped form gives the bare id. The plain form adds revision and
// source, with the pointer appended directly: id R1, revision 3, source S1 and pointer "/rules/0"
// give "R1@r3 source=S1/rules/0".
std::string rule_reference(const values::RuleView& rule, bool scoped) {
  if (scoped) return rule.id;
  return fmt::format("{}@r{} source={}{}", rule.id, rule.revision, rule.source_ref.source_id,
                     rule.source_ref.pointer.value_or(""));
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& reason : reasons) out += (out.empty() ? "" : "; ") + reason;
  return out;
}

// The supervisor's nonce proves its identity; a context shows the execution without it.
void withhold_nonces(std::vector<Execution>& executions) {
  for (auto& execution : executions)
    if (execution.worker) execution.worker->nonce = std::string(core::secrets::kWithheldText);
}

// A finding of the text, where a reviewed span holds it.
struct ReviewedSegment {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::string> signatures;  // of the findings in the span's own text
};

// Decides whether the rendered text may go out despite its findings. A credential fails it
// wherever it stands. Any other finding passes only if one reviewed span encloses it whole and the
// span's text, scanned alone, yields the same signature. A finding that starts in a span and runs
// one byte past its end therefore fails.
core::Status check_secrets(const std::string& text, const std::vector<BootstrapSpan>& spans) {
  std::vector<core::secrets::SecretFinding> findings = core::secrets::find_findings(text);
  auto fail = [] { return core::fail(core::Error::context_incomplete(std::string(kSecretInText))); };
  if (findings.empty()) return {};
  // A list that reaches `kMaxFindings` fails whatever it holds; one entry fewer is still examined.
  if (findings.size() > core::secrets::kMaxFindings - 1) return fail();
  // Only a text with findings needs to know what its reviewed spans hold.
  std::vector<ReviewedSegment> segments;
  for (const auto& span : spans) {
    ReviewedSegment segment{span.start, span.end, {}};
    // The span is scanned apart from its surroundings, so a finding that arises only from text
    // next to the span gets no matching signature here.
    for (auto& finding :
         core::secrets::find_findings(std::string_view(text).substr(span.start, span.end - span.start)))
      segment.signatures.push_back(std::move(finding.signature));
    segments.push_back(std::move(segment));
  }
  for (const auto& finding : findings) {
    if (finding.category == core::secrets::SensitiveCategory::Credential) return fail();
    bool covered = std::any_of(segments.begin(), segments.end(), [&](const ReviewedSegment& s) {
      return s.start <= finding.start && s.end >= finding.end &&
             std::find(s.signatures.begin(), s.signatures.end(), finding.signature) != s.signatures.end();
    });
    if (!covered) return fail();
  }
  return {};
}

}  // namespace

core::Status check_request(const BootstrapRequest& request) {
  // The whole request is screened in its serialized form, before the budget is looked at. Both
  // budget limits are themselves allowed values.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  if (request.token_budget < kMinBudget || request.token_budget > kMaxBudget)
    return core::fail(core::Error::invalid_input(
        fmt::format("bootstrap budget must be {}..{} tokens", kMinBudget, kMaxBudget)));
  return {};
}

core::Result<BootstrapContext> build_bootstrap(store::opening::StoreHandle& store,
                                               const std::filesystem::path& project_root,
                                               const BootstrapRequest& request,
                                               const SnapshotReadsFactory& open_reads,
                                               const core::records::ProjectionSummary* proven) {
  // Runs before the path is resolved or the store is touched, so a refused request causes no
  // refresh.
  KIV_TRY(check_request(request));
  std::error_code ec;
  // `canonical` needs an existing path and resolves symbolic links and dots. The error code form
  // reports failure as a value instead of throwing.
  std::filesystem::path root = std::filesystem::canonical(project_root, ec);
  if (ec)
    return core::fail(core::Error::io(
        fmt::format("cannot resolve project root {}: {}", project_root.string(), ec.message())));
  // A read the caller holds answers from that one read: its sources are
  // proven current there, and no later state is opened beside it.
  if (store::opening::is_read_in_place(store)) {
    core::records::ProjectionSummary summary;
    // A proof made when the read was opened is reused as it is; without one the sources are proven
    // over the held read now.
    if (proven) {
      summary = *proven;
    } else {
      KIV_TRY_ASSIGN(summary, source::snapshot::refresh_held_snapshot(store, root));
    }
    RefreshState refresh{summary.ok, summary.issues.size(), summary.pending};
    // `reads` owns both read objects, while `resolve_bootstrap` only borrows them, so it has to
    // live until that call returns.
    KIV_TRY_ASSIGN(SnapshotReads reads, open_reads(store));
    return resolve_bootstrap(*reads.context, *reads.bootstrap, summary.project_id, refresh, request);
  }
  // Declared before `reads`, so the snapshot store is destroyed after the reads opened over it.
  KIV_TRY_ASSIGN(source::snapshot::ReadSnapshot snapshot,
                 source::snapshot::refresh_and_snapshot(store, root));
  const auto& summary = snapshot.projection_summary;
  RefreshState refresh{summary.ok, summary.issues.size(), summary.pending};
  KIV_TRY_ASSIGN(SnapshotReads reads, open_reads(snapshot.snapshot_store));
  return resolve_bootstrap(*reads.context, *reads.bootstrap, summary.project_id, refresh, request);
}

core::Result<BootstrapContext> resolve_bootstrap(reads::ContextReads& store, BootstrapReads& more,
                                                 const std::string& project_id, const RefreshState& refresh,
                                                 const BootstrapRequest& request) {
  // Checked again because this function can also be called directly, without `build_bootstrap`.
  KIV_TRY(check_request(request));
  KIV_TRY_ASSIGN(reads::ProjectRecord project, store.find_project_by_id(project_id));
  KIV_TRY_ASSIGN(std::vector<values::SourceRecord> sources, store.list_active_sources(project.id));

  request::ContextRequest context_request = request::default_context_request();
  context_request.work_item_key = request.work_item_key;
  context_request.session_id = request.session_id;
  context_request.agent_id = request.agent_id;
  // A null result means that no boundary applies. Each later `if (scoped)` chooses between the
  // scoped and the plain form on this pointer.
  KIV_TRY_ASSIGN(std::unique_ptr<reads::ScopedRead> scoped,
                 selection::open_workstream_boundary(store, project, context_request, std::nullopt));

  std::vector<BootstrapGap> gaps;
  Selection selected;
  if (!scoped) {
    KIV_TRY_ASSIGN(selected, select_plain(store, project, request, gaps));
  } else {
    // A pending projection could hide an ownership change from the scoped read, so it fails the proof too.
    if (!refresh.ok || refresh.issues > 0 || refresh.pending > 0)
      return core::fail(core::Error::context_incomplete(
          "Source refresh failed; the workstream boundary cannot be proven current"));
    KIV_TRY_ASSIGN(selected, select_scoped(store, project, context_request, *scoped));
  }
  std::optional<ScopedWorkstream> workstream;
  if (scoped) {
    KIV_TRY_ASSIGN(workstream, more.scoped_workstream(*scoped));
    // A paused or archived workstream is still answered for; the gap only keeps the result from
    // being complete.
    if (workstream->inactive)
      add_gap(gaps, "workstream_inactive", workstream->workstream_id,
              "Workstream is paused or archived; inspect current policy before continuing execution");
  }
  // Only the plain form can get here without work, since `select_scoped` has already failed in
  // that case.
  if (!selected.work)
    add_gap(gaps, "work_selection_required", "project", "no unambiguous current work; supply --work");

  // Ids of the sources this answer rests on. The set later picks the versions put into the record
  // and, for a bound context, the descriptors that are hashed.
  std::vector<std::string> source_set;
  if (scoped) {
    KIV_TRY_ASSIGN(std::optional<std::string> catalog, more.catalog_source(*scoped));
    if (catalog) add_source(source_set, *catalog);
  }

  std::vector<core::Json> configs;
  for (const auto& source : sources) configs.push_back(source.config);
  // Under the minimal profile an undeclared phase and an absent rules source are not reported as
  // gaps. The other checks apply unchanged.
  const bool minimal = source::manifest::is_minimal_context_profile(configs);

  if (selected.work) {
    const core::WorkItem& item = selected.work->item;
    const values::SourceRecord& source = selected.work->source;
    add_source(source_set, source.id);
    if (source.freshness != core::SourceFreshness::Fresh)
      add_gap(gaps, "work_source_not_fresh", source.id,
              "work facts are retained observations, not current source facts");
    // The gap's reason carries the raw status text, so the reader sees what the source said.
    if (item.status == core::WorkStatus::Unknown)
      add_gap(gaps, "unknown_work_status", item.meta.id, item.raw_status);
    if (core::text::is_blank(item.next_action))
      add_gap(gaps, "missing_next_action", item.meta.id, "next action is not declared");
    if (!minimal && blank(item.milestone))
      add_gap(gaps, "missing_phase", item.meta.id, "current phase is not declared");
    if (item.status == core::WorkStatus::Blocked && blank(item.blocker))
      add_gap(gaps, "missing_blocker", item.meta.id, "work is blocked without a declared reason");
  }
  bool has_rules_source = std::any_of(sources.begin(), sources.end(),
                                      [](const values::SourceRecord& s) { return s.domain == "rules"; });
  if (!has_rules_source && !minimal)
    add_gap(gaps, "rules_source_missing", "rules", "no rules source is configured or available");

  // An agent named in the request wins over the agent of the selected session.
  rules::RuleScopeRequest scope_request;
  scope_request.agent_id = request.agent_id;
  if (!scope_request.agent_id && selected.session) scope_request.agent_id = selected.session->agent_id;
  KIV_TRY_ASSIGN(rules::RuleContext rule_context,
                 rules::compile_rule_context(store, project, selected.work, scope_request));
  std::vector<values::RuleView> critical;
  // Rules whose applicability could not be decided each become a gap. In the scoped form they are
  // also listed as critical when their severity is hard or not stated, so a missing severity
  // counts as hard. The gap must be added first, because the push moves `rule` away.
  for (const auto& entry : rule_context.unknown) {
    values::RuleView rule = values::rule_view(entry.rule.item);
    add_source(source_set, entry.rule.source.id);
    add_gap(gaps, "rule_applicability_unknown", rule_reference(rule, scoped != nullptr),
            join_reasons(entry.reasons));
    if (scoped && (!rule.severity || *rule.severity == core::Severity::Hard))
      critical.push_back(std::move(rule));
  }
  for (const auto& hard : rule_context.hard) {
    critical.push_back(values::rule_view(hard.item));
    add_source(source_set, hard.source.id);
  }
  // The list joins undecided and hard rules, so it is sorted by id to give the record, the text
  // and the hash one order. Entries with equal ids keep the order in which they were added.
  std::stable_sort(critical.begin(), critical.end(),
                   [](const values::RuleView& a, const values::RuleView& b) { return a.id < b.id; });
  // Every active rules source joins the set, even if no rule from it was picked, since a stale one
  // could hide a rule that applies.
  for (const auto& source : sources) {
    if (source.domain != "rules") continue;
    add_source(source_set, source.id);
    if (source.freshness != core::SourceFreshness::Fresh)
      add_gap(gaps, "rules_source_not_fresh", source.id, "critical rules cannot be certified current");
  }

  // The session's recovery point is tried first. Without one, or without a session, the closed
  // sessions of the same work and branch are asked.
  std::optional<CheckpointRecord> checkpoint;
  std::string origin = "none";
  if (selected.session) {
    if (scoped) {
      KIV_TRY_ASSIGN(checkpoint, more.session_recovery_checkpoint(*scoped, selected.session->id));
    } else {
      KIV_TRY_ASSIGN(auto own, more.latest_session_checkpoint(project.id, selected.session->id));
      KIV_TRY_ASSIGN(auto handed, more.received_handoff_checkpoint(project.id, selected.session->id));
      checkpoint = later_checkpoint(std::move(own), std::move(handed));
    }
    // Ownership tells the origin: a checkpoint that carries another session's id can only have
    // been handed over.
    if (checkpoint) origin = checkpoint->session_id == selected.session->id ? "session" : "handoff";
  }
  if (!checkpoint && selected.work) {
    const core::WorkItem& item = selected.work->item;
    if (scoped) {
      KIV_TRY_ASSIGN(checkpoint,
                     more.resolve_work_checkpoint(*scoped, item.meta.external_key, selected.branch));
    } else {
      KIV_TRY_ASSIGN(checkpoint,
                     more.latest_workstream_checkpoint(project.id, item.meta.id, selected.branch));
    }
    if (checkpoint) origin = "previous_closed_session";
  }

  std::vector<Execution> executions;
  if (selected.work) {
    const core::WorkItem& item = selected.work->item;
    if (scoped) {
      KIV_TRY_ASSIGN(executions,
                     more.resolve_session_executions(*scoped, item.meta.external_key, selected.branch));
    } else {
      // The plain read returns the executions of the work on all branches, so those of other
      // branches are dropped here. The scoped read takes the branch as an argument.
      KIV_TRY_ASSIGN(std::vector<Execution> all, more.list_registered_executions(project.id, item.meta.id));
      for (auto& execution : all)
        if (execution.branch_id == selected.branch) executions.push_back(std::move(execution));
    }
    // Must come before the executions enter `bootstrap`, because the record text, the rendered
    // text and the hash are all made from it.
    withhold_nonces(executions);
  }

  // Versions follow the order of the active sources, not that of `source_set`: sources A, B, C
  // with a set of C, A give A, C. An id with no active source yields no version.
  std::vector<budget::SourceVersion> versions;
  for (const auto& source : sources)
    if (std::find(source_set.begin(), source_set.end(), source.id) != source_set.end())
      versions.push_back({source.id, source.revision, source.fingerprint, source.freshness, source.locator});

  // Set only when the scoped read owns the selected work. Its presence also chooses the hash form,
  // so a scoped context without ownership is hashed in the plain form.
  std::optional<budget::WorkstreamBinding> binding;
  if (scoped && selected.work) {
    KIV_TRY_ASSIGN(std::optional<uint64_t> ownership,
                   more.resolve_owned_work(*scoped, selected.work->item.meta.external_key));
    if (ownership)
      binding = budget::WorkstreamBinding{1, workstream->workstream_id, workstream->authority_version,
                                          *ownership, workstream->reader_binding};
  }

  Bootstrap bootstrap;
  bootstrap.project_id = project.id;
  bootstrap.project_key = project.external_key;
  bootstrap.project_name = project.name;
  bootstrap.project_revision = project.project_revision;
  bootstrap.branch_id = selected.branch;
  if (selected.work) bootstrap.work = work_row_from_item(selected.work->item);
  bootstrap.selection_basis = selected.basis;
  bootstrap.session = std::move(selected.session);
  bootstrap.checkpoint = std::move(checkpoint);
  bootstrap.checkpoint_origin = origin;
  bootstrap.executions = std::move(executions);
  bootstrap.critical_rules = std::move(critical);
  bootstrap.source_revisions = std::move(versions);
  // Must be read before `gaps` is moved on the next line; a moved-from list could look empty and
  // mark an incomplete context complete.
  bootstrap.complete = gaps.empty();
  bootstrap.gaps = std::move(gaps);
  bootstrap.execution_context_complete = false;

  const auto unreviewed = [] { return core::Error::context_incomplete(std::string(kUnreviewedContent)); };
  // The compact record serves the review check and, in the plain form, the hash.
  const std::string record_text = core::codec::to_text(bootstrap);
  if (!store.verify_reviewed_output_text(record_text,
                                         [&bootstrap] { return core::codec::to_json(bootstrap); }))
    return core::fail(unreviewed());

  KIV_TRY_ASSIGN(BootstrapText rendered, render_bootstrap_text(bootstrap, binding));
  // Each span is checked as the exact bytes that were rendered, against the kind, id and revision
  // it claims. Offsets are half-open: start 10 and end 25 cover 15 bytes.
  for (const auto& span : rendered.spans) {
    std::string slice = rendered.text.substr(span.start, span.end - span.start);
    if (!store.verify_reviewed_items(project.id, {budget::EntityRef{span.kind, span.id, span.revision}},
                                     slice))
      return core::fail(unreviewed());
  }
  KIV_TRY(check_secrets(rendered.text, rendered.spans));

  // The budget applies to the rendered text alone. Nothing is trimmed to fit: a text of exactly
  // the budget passes, and one token more is an error.
  uint64_t tokens = budget::count_tokens(rendered.text);
  if (request.token_budget < tokens) return core::fail(context_budget_exceeded(tokens, request.token_budget));

  // The snapshot cannot move under us; this holds the read to one revision all the same.
  KIV_TRY_ASSIGN(reads::ProjectRecord again, store.find_project_by_id(project_id));
  if (again.project_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(project.project_revision, again.project_revision));

  // Only the bound hash reads descriptors, so the plain form passes an empty array.
  core::Json descriptors = binding ? collect_source_descriptors(sources, source_set) : core::Json::array();
  BootstrapContext out;
  // The hash reads the record, the text and the binding, so it must be computed before the moves
  // below empty them.
  out.context_hash =
      bootstrap_context_hash(request, bootstrap, record_text, rendered.text, binding, descriptors);
  out.workstream_identity = std::move(binding);
  out.context = std::move(bootstrap);
  out.rendered_context = std::move(rendered.text);
  out.token_estimate = tokens;
  out.token_budget = request.token_budget;
  return out;
}

}  // namespace kiv::context::bootstrap
