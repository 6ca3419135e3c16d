/*
 * Turns the facts gathered about a work item into keyed text chunks and notes on what was left
 * out. The add functions append to a caller's ChunkLists: text that must stay goes to the required
 * list, detail goes to the optional list with a priority and a recency, and dropped detail becomes
 * an OmittedRef. Other functions return a single chunk, which the caller has to place. A second
 * shared object, the CompletenessAssessment, collects issues along the way. Its order of calls
 * matters: add_goal_issues sets the goal flag that add_context_goal_chunks may then lower, and
 * completeness_chunk should come after the last issue, because it renders the issues present at
 * that moment.
 */
#include "context/compile/chunk_catalogue.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "context/budget/rendered_context.hpp"
#include "context/budget/token_count.hpp"
#include "context/values/value_forms.hpp"
#include "core/codec/record.hpp"
#include "core/event_payload/importance.hpp"
#include "core/execution/status_guidance.hpp"
#include "core/text.hpp"

namespace kiv::context::compile {

using budget::ChunkSection;

namespace {

// Appends to whatever `out` already holds, so a caller can build a longer text in one buffer. The
// separator goes between parts only, and an empty list adds nothing.
void append_joined(std::string& out, const std::vector<std::string>& parts, std::string_view separator) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  append_joined(out, parts, separator);
  return out;
}

// Compact JSON of an optional value, "null" when absent.
template <class T>
std::string json_text(const std::optional<T>& value) {
  return value ? core::codec::to_text(*value) : std::string("null");
}

// Shared by the unresolved and the optional rules, so both land in the Rules section and name the
// rule at its current revision. Only the key and the text differ between them.
budget::ContextChunk rule_chunk(std::string key, std::string text, const core::Rule& rule) {
  return make_chunk(std::move(key), ChunkSection::Rules, std::move(text),
                    {entity_ref(rule.meta.id, rule.meta.revision, "rule")});
}

// A source whose first change after the baseline is its creation (its state before it was known and
// absent) and that is still registered.
bool is_first_projection(const delta::DeltaSourceChange& change) {
  // An unknown earlier state does not count as absence: with `before_known` false the change keeps
  // its own line. So does a source that was created after the baseline and is inactive by now.
  return change.before_known && !change.before && change.after && change.after->active;
}

// The first projections after a baseline, summed up.
struct FirstProjections {
  uint64_t sources = 0;
  uint64_t events = 0;
  uint64_t entities = 0;
  uint64_t first_revision = 0;
  uint64_t last_revision = 0;

  // Widens the revision range and adds to the totals. Changes spanning r12..r15 and then r9..r10
  // give first_revision 9 and last_revision 15.
  void add(const delta::DeltaSourceChange& change) {
    // The test for the first source has to come before `++sources`. The field starts at 0, so a
    // plain minimum would stay at 0 for good; the first change therefore sets it outright.
    first_revision = sources == 0 ? change.first_event.project_revision
                                  : std::min(first_revision, change.first_event.project_revision);
    last_revision = std::max(last_revision, change.last_event.project_revision);
    ++sources;
    events += change.event_count;
    entities += change.changed_entity_count;
  }
};

// Flag and status word change together, so that the status printed by completeness_chunk agrees
// with `complete`. No issue is recorded here.
void mark_incomplete(assessment::CompletenessAssessment& assessment) {
  assessment.complete = false;
  assessment.status = std::string(assessment::kIncompleteStatus);
}

}  // namespace

void add_completeness_issue(assessment::CompletenessAssessment& assessment, std::string field,
                            std::string code, std::string reference, std::string reason) {
  // Duplicates are accepted at this point; completeness_chunk removes them once the issues are
  // sorted.
  assessment.issues.push_back(assessment::CompletenessIssue{.field = std::move(field),
                                                            .code = std::move(code),
                                                            .reference = std::move(reference),
                                                            .reason = std::move(reason)});
  mark_incomplete(assessment);
}

void add_goal_issue(assessment::CompletenessAssessment& assessment, std::string code, std::string reference,
                    std::string reason) {
  add_completeness_issue(assessment, std::string(kGoalContextField), std::move(code), std::move(reference),
                         std::move(reason));
}

void add_recent_delta_issue(assessment::CompletenessAssessment& assessment, std::string reference,
                            std::string reason) {
  add_completeness_issue(assessment, "recent_delta", "scoped_delta_incomplete", std::move(reference),
                         std::move(reason));
}

// No goals at all and an explicit key that matches none are separate findings. With no goals and
// the one key "G1", the assessment gets two issues: the missing goal context under the work key,
// and "G1" as not found.
void add_goal_issues(assessment::CompletenessAssessment& assessment, const std::vector<ContextGoal>& goals,
                     const std::vector<std::string>& goal_keys, const std::string& work_key_text) {
  // This overwrites any earlier value of the flag, so it must run before the checks that lower it,
  // here and in add_context_goal_chunks.
  assessment.goal_context_complete = !goals.empty();
  if (goals.empty())
    add_completeness_issue(assessment, std::string(kGoalContextField), std::string(kGoalContextMissing),
                           work_key_text, std::string(kGoalContextMissingReason));
  // The set drops repeated keys, so a key given twice yields one issue, and it makes the order of
  // the issues independent of the order of the request.
  const std::set<std::string> keys(goal_keys.begin(), goal_keys.end());
  for (const std::string& key : keys) {
    bool found = std::any_of(goals.begin(), goals.end(),
                             [&](const ContextGoal& goal) { return goal.goal.meta.external_key == key; });
    if (found) continue;
    add_goal_issue(assessment, std::string(kGoalNotFound), key, std::string(kGoalNotFoundReason));
    assessment.goal_context_complete = false;
  }
}

void add_context_goal_chunks(ChunkLists& lists, assessment::CompletenessAssessment& assessment,
                             const std::vector<ContextGoal>& goals) {
  for (const ContextGoal& goal : goals) {
    // An incomplete goal still gets its chunks below; the check only adds an issue and lowers the
    // flag.
    if (goal_state_incomplete(goal)) {
      add_goal_issue(assessment, std::string(kGoalStateIncomplete), goal.goal.meta.external_key,
                     std::string(kGoalStateIncompleteReason));
      assessment.goal_context_complete = false;
    }
    add_goal_chunks(lists, goal);
  }
  // An unset flag counts as complete here. Only an explicit false, which may have been set before
  // this call, forces the assessment to incomplete.
  if (!assessment.goal_context_complete.value_or(true)) mark_incomplete(assessment);
}

core::Result<core::Json> serialize_omitted_ref(const OmittedRef& omitted) {
  core::Json value = core::Json::object();
  value["count"] = omitted.count;
  value["kind"] = omitted.kind;
  value["reason"] = omitted.reason;
  value["reference"] = omitted.reference;
  return value;
}

core::Result<core::Json> serialize_omitted_refs(const std::vector<OmittedRef>& omitted) {
  // Starting from an array value makes an empty input serialize as an empty array rather than as
  // null.
  core::Json list = core::Json::array();
  for (const OmittedRef& ref : omitted) {
    KIV_TRY_ASSIGN(core::Json entry, serialize_omitted_ref(ref));
    list.push_back(std::move(entry));
  }
  return list;
}

budget::ContextChunk make_chunk(std::string key, ChunkSection section, std::string text,
                                std::vector<budget::EntityRef> entities) {
  return budget::ContextChunk{
      .key = std::move(key), .section = section, .text = std::move(text), .entities = std::move(entities)};
}

budget::EntityRef entity_ref(std::string id, uint64_t revision, std::string kind) {
  return budget::EntityRef{.kind = std::move(kind), .id = std::move(id), .revision = revision};
}

std::vector<budget::EntityRef> branch_entities(const std::string& branch_id,
                                               std::optional<uint64_t> branch_revision) {
  return {entity_ref(branch_id, branch_revision.value_or(0), "branch")};
}

budget::ContextChunk context_profile_chunk(std::vector<budget::EntityRef> entities) {
  return make_chunk(
      "context-profile", ChunkSection::Metadata,
      "Context profile: minimal. Separate plan/rule sources are optional; every configured hard "
      "rule still applies. Check project organization before business execution.",
      std::move(entities));
}

core::Status add_execution_chunks(ChunkLists& lists,
                                  const std::vector<store::executions::Execution>& executions) {
  for (const store::executions::Execution& e : executions) {
    // Guidance can fail for one execution. The chunks of the executions before it are then already
    // in `lists`, so a failed call leaves the lists partly filled.
    KIV_TRY_ASSIGN(std::string guidance,
                   core::execution::execution_status_guidance(store::executions::execution_view(e)));
    lists.add_required(make_chunk("execution:" + e.id, ChunkSection::Executions, std::move(guidance),
                                  {entity_ref(e.id, e.revision, "execution")}));
  }
  return {};
}

budget::ContextChunk branch_context_chunk(const branch::BranchContext& branch) {
  std::vector<budget::EntityRef> entities;
  // Without a branch id the chunk describes the main line and names no entity. A branch id without
  // a revision gives an entity at revision 0.
  if (branch.branch_id) entities = branch_entities(*branch.branch_id, branch.branch_revision);
  // Each absent value gets a word of its own. The ref and the commit come from separate fields, so
  // a branch can show a git ref and still read "unverified" for its commit.
  std::string text = fmt::format(
      "Work branch: {} | revision: {} | fork: {} | parent: {}\nGit ref at creation: {}; recorded commit: "
      "{}\nSource basis: {}\nRuntime scope: {}",
      branch.name, core::text::number_or_none(branch.branch_revision), branch.fork_project_revision,
      branch.parent_branch_id.value_or("main"), branch.git_ref.value_or("unbound"),
      branch.git_binding ? branch.git_binding->commit_sha : std::string("unverified"), branch.source_basis,
      branch.runtime_scope);
  return make_chunk("branch-context", ChunkSection::Metadata, std::move(text), std::move(entities));
}

budget::ContextChunk identity_chunk(std::string_view intent, std::string_view selection_basis,
                                    const std::optional<std::string>& session_id,
                                    const core::WorkItem& work) {
  return make_chunk(
      "identity", ChunkSection::Metadata,
      fmt::format("Intent: {}\nSelection: {}\nSession: {}\nPhase: {}\nTitle: {}", intent, selection_basis,
                  session_id.value_or("none"), work.milestone.value_or("unknown"), work.title));
}

void add_goal_chunks(ChunkLists& lists, const ContextGoal& context_goal) {
  const core::Goal& goal = context_goal.goal;
  const std::string& key = goal.meta.external_key;
  std::string criteria;
  // Criteria stand one per line. A goal without criteria still gets the heading, with nothing
  // after it.
  for (size_t i = 0; i < goal.success_criteria.size(); ++i) {
    if (i > 0) criteria += '\n';
    criteria += goal.success_criteria[i];
  }
  lists.add_required(
      make_chunk("goal:" + key, ChunkSection::Goal,
                 fmt::format("{}\nStatus: {}\nSuccess criteria:\n{}", goal.title, goal.status, criteria),
                 {entity_ref(goal.meta.id, goal.meta.revision, "goal")}));
  // The required chunk does not carry the summary, so title, status and criteria remain even when
  // this body is left out. The goal's revision serves as its recency.
  if (!core::text::is_blank(goal.summary))
    lists.add_optional(make_chunk("goal-body:" + key, ChunkSection::Goal, goal.summary,
                                  {entity_ref(goal.meta.id, goal.meta.revision, "goal")}),
                       10, goal.meta.revision);
}

void add_unresolved_rule_chunks(ChunkLists& lists, const std::vector<values::RuleApplicability>& unresolved) {
  for (const values::RuleApplicability& entry : unresolved) {
    const core::Rule& rule = entry.rule.item;
    // The prefix keeps this key apart from the bare external key that add_optional_rule_chunks
    // uses. The reasons come first in the text, joined by "; ", and a rule without a scope shows
    // "Scope: null".
    lists.add_required(rule_chunk("unresolved-rule:" + rule.meta.external_key,
                                  fmt::format("Applicability/severity unresolved: {}\nScope: {}\n{}",
                                              join(entry.reasons, "; "), json_text(rule.scope), rule.text),
                                  rule));
  }
}

void add_optional_rule_chunks(ChunkLists& lists, const std::vector<values::SourcedRule>& soft,
                              const std::vector<values::SourcedRule>& info,
                              const std::vector<values::RuleApplicability>& unknown) {
  // Soft and info rules share one template and differ only in priority, so a change to the text
  // here reaches both.
  auto add = [&](const values::SourcedRule& sourced, uint16_t priority) {
    const core::Rule& rule = sourced.item;
    lists.add_optional(rule_chunk(rule.meta.external_key,
                                  fmt::format("Severity: {}\nScope: {}\n{}", json_text(rule.severity),
                                              json_text(rule.scope), rule.text),
                                  rule),
                       priority, rule.meta.revision);
  };
  for (const auto& rule : soft) add(rule, 50);
  for (const auto& rule : info) add(rule, 70);
  // Hard rules of unknown applicability are in the hard subset; a rule without a severity counts as hard.
  for (const values::RuleApplicability& entry : unknown) {
    const auto& severity = entry.rule.item.severity;
    if (!severity || *severity == core::Severity::Hard) continue;
    // The reference is the rule's id, not the external key that the chunks are keyed by. A soft
    // rule of unknown applicability adds one entry with count 1; a hard one, or one without a
    // severity, adds none.
    lists.omitted.push_back(OmittedRef{.reference = entry.rule.item.meta.id,
                                       .kind = "rule",
                                       .reason = "optional rule applicability is unresolved",
                                       .count = 1});
  }
}

void add_work_summary_chunk(ChunkLists& lists, const core::WorkItem& work) {
  if (core::text::is_blank(work.summary)) return;
  lists.add_optional(make_chunk("work-summary", ChunkSection::Work, work.summary,
                                {entity_ref(work.meta.id, work.meta.revision, "work_item")}),
                     20, work.meta.revision);
}

core::Status add_dependency_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution) {
  // These chunks are keyed by the edge and name no entity. The summary at the end has no figure of
  // its own for them.
  for (const values::UnavailableDependency& dependency : resolution.unavailable_dependencies)
    lists.add_required(make_chunk(
        "unavailable-dependency:" + dependency.edge_id, ChunkSection::Dependencies,
        fmt::format("Required dependency {} declared by {} is unavailable in this workstream. Obtain an "
                    "authorized delivery; do not treat it as satisfied.",
                    dependency.edge_id, dependency.from_work_key)));
  for (const assessment::DependencyView& dependency : resolution.unresolved_dependencies) {
    std::string status = core::codec::to_text(dependency.status);
    // Presence of a blocker is printed apart from its text, because an absent blocker and an empty
    // one would otherwise read the same: an empty string gives "Blocker present: true" with
    // nothing under "Blocker:".
    lists.add_required(make_chunk(
        "required:" + dependency.meta.external_key, ChunkSection::Dependencies,
        fmt::format("{}\nStatus: {} (raw {})\nFreshness: {}\nBlocker present: {}\nBlocker:\n{}\nNext "
                    "Action:\n{}",
                    dependency.title, status, core::codec::to_text(dependency.raw_status),
                    values::debug_name(dependency.freshness), dependency.blocker.has_value(),
                    dependency.blocker.value_or(""), dependency.next_action),
        {entity_ref(dependency.meta.id, dependency.meta.revision, "work_item")}));
  }
  for (const assessment::DependencyView& dependency : resolution.resolved_dependencies) {
    std::string status = core::codec::to_text(dependency.status);
    lists.add_optional(make_chunk("resolved:" + dependency.meta.external_key, ChunkSection::Dependencies,
                                  fmt::format("{}\nStatus: {}\nRaw status: {}", dependency.title, status,
                                              core::codec::to_text(dependency.raw_status)),
                                  {entity_ref(dependency.meta.id, dependency.meta.revision, "work_item")}),
                       40, dependency.meta.revision);
  }
  // Added even when there are no dependencies, as "0 unresolved, 0 resolved; 0 missing, 0 cycle
  // members", so the context states the absence outright.
  lists.add_required(make_chunk(
      "dependency-summary", ChunkSection::Dependencies,
      fmt::format("Required dependencies: {} unresolved, {} resolved; {} missing, {} cycle members.",
                  resolution.unresolved_dependencies.size(), resolution.resolved_dependencies.size(),
                  resolution.missing_dependencies.size(), resolution.dependency_cycles.size())));
  return {};
}

// Both add_decision_chunks and decision_context_tokens build on this function, which keeps the
// counted text equal to the text that is added. Change the template here and not in a copy.
budget::ContextChunk decision_chunk(const assessment::DecisionView& decision) {
  return make_chunk(
      "decision:" + decision.meta.external_key, ChunkSection::Decisions,
      fmt::format("{}\nStatus: {} (raw {})\nAffected work: {}\nPaths: {}\nDecision:\n{}", decision.title,
                  core::codec::to_text(decision.status), core::codec::to_text(decision.raw_status),
                  core::codec::to_text(decision.affected_keys), core::codec::to_text(decision.paths),
                  decision.statement),
      {entity_ref(decision.meta.id, decision.meta.revision, "decision")});
}

// Renders the block and the source line into scratch strings and adds nothing to any list. The two
// are counted separately and then summed, so the result is not a count over one joined text.
uint64_t decision_context_tokens(const assessment::DecisionView& decision,
                                 const budget::SourceVersion& source) {
  std::string block;
  budget::append_chunk_block(block, decision_chunk(decision));
  std::string line;
  budget::append_source_line(line, source);
  return budget::count_tokens(block) + budget::count_tokens(line);
}

core::Status add_decision_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution) {
  for (const assessment::DecisionView& decision : resolution.accepted_decisions)
    lists.add_required(decision_chunk(decision));
  return {};
}

// Rows are appended in a fixed order: baseline, checkpoint, sources, the two source totals,
// events, process history, gaps. The gap keys depend on how many required chunks came before. If
// the checkpoint is not found, the call fails with the baseline chunk already in `lists`.
core::Status add_delta_chunks(ChunkLists& lists, const DeltaChunkFacts& facts) {
  const delta::WorkDelta& delta = facts.delta;
  const delta::DeltaReport& report = delta.events;
  const std::string checkpoint_id = delta.checkpoint_id.value_or("none");
  // The scoped wording leaves out the end revision of the project. A move of the project revision
  // alone therefore does not change this text, nor the hash that covers it.
  lists.add_required(make_chunk(
      "delta-baseline", ChunkSection::Delta,
      facts.scoped
          ? fmt::format(
                "Scoped changes after revision {} ({}). Checkpoint: {}. Important events: {}; omitted "
                "by event limit: {}.",
                delta.after_revision, delta.baseline_origin, checkpoint_id, report.important_event_count,
                report.omitted_important_events)
          : fmt::format("After project revision {} ({}) through {}. Checkpoint: {}. Important events: {}; "
                        "omitted by event limit: {}.",
                        delta.after_revision, delta.baseline_origin, report.project_revision, checkpoint_id,
                        report.important_event_count, report.omitted_important_events)));

  // The id in the delta decides, not the pointer: a record passed in without an id in the delta is
  // ignored, and an id without a record is an error, returned before the pointer is read.
  if (delta.checkpoint_id) {
    if (facts.checkpoint == nullptr)
      return std::unexpected(core::Error::not_found("checkpoint " + *delta.checkpoint_id));
    const store::sessions::CheckpointRecord& checkpoint = *facts.checkpoint;
    // Passed by copy to both chunks below. Moving it into the first would leave the digest chunk
    // without its checkpoint entity.
    std::vector<budget::EntityRef> entities = {entity_ref(checkpoint.id, checkpoint.revision, "checkpoint")};
    lists.add_required(make_chunk(
        "checkpoint", ChunkSection::Delta,
        fmt::format("Checkpoint context hash: {}\nCheckpoint Next Action:\n{}\nCheckpoint Open Loops:\n{}",
                    checkpoint.context_hash, checkpoint.next_action, join(checkpoint.open_loops, "\n")),
        entities));
    lists.add_optional(make_chunk("checkpoint-digest", ChunkSection::Delta, checkpoint.digest, entities), 25,
                       0);
  }

  uint64_t other_sources = 0;
  uint64_t other_events = 0;
  FirstProjections first;
  for (const delta::DeltaSourceChange& change : report.source_changes) {
    // A source that did not exist at the baseline holds current state, not a change: its
    // state is the one the Sources lines give, and its entities the ones the sections show.
    if (!facts.scoped && is_first_projection(change)) {
      // Skipping the rest of the loop leaves this source without a line of its own, without entity
      // chunks and without an omitted reference; it appears only in the totals of the
      // "first-projections" chunk. Within a workstream the folding is off, and such a source is
      // listed like the others.
      first.add(change);
      continue;
    }
    // A null set means that no citation list was given, and then each remaining source counts as
    // cited and its line is required.
    const bool cited = facts.cited == nullptr || facts.cited->contains(change.source_id);
    // The scoped text holds counts only. States before and after, event ids and project revisions
    // appear just in the unscoped one.
    std::string text =
        facts.scoped
            ? fmt::format(
                  "Scoped source changes: {} identities; {} details omitted; {} events lack entity "
                  "history.",
                  change.changed_entity_count, change.omitted_entities, change.legacy_events)
            : fmt::format(
                  "{} source events; latest {}. Before known: {}\nBefore: {}\nAfter: {}\nChanged "
                  "identities: {}; omitted identities: {}; legacy events without entity history: "
                  "{}.\nHistory events: {} .. {} (r{}..r{})",
                  change.event_count, change.latest_operation, change.before_known, json_text(change.before),
                  json_text(change.after), change.changed_entity_count, change.omitted_entities,
                  change.legacy_events, change.first_event.id, change.last_event.id,
                  change.first_event.project_revision, change.last_event.project_revision);
    budget::ContextChunk chunk =
        make_chunk("source:" + change.source_id, ChunkSection::Delta, std::move(text));
    if (cited) {
      lists.add_required(std::move(chunk));
    } else {
      // Counted whether or not the budget later keeps the optional line, so that the required
      // "other-source-changes" line gives the full total. Three such sources with 5, 1 and 2
      // events read as "3 sources" and "8 source events".
      ++other_sources;
      other_events += change.event_count;
      lists.add_optional(std::move(chunk), 34, change.last_event.project_revision);
    }
    for (const delta::DeltaEntityChange& entity : change.changed_entities) {
      // The newest known revision wins: 4 before and none after gives 4, and with neither known it
      // is 0.
      uint64_t revision = entity.after_revision.value_or(entity.before_revision.value_or(0));
      // Entity detail is optional even for a cited source. The key joins source and entity, so one
      // entity changed through two sources gets two chunks, and the "delta:" prefix sets its kind
      // apart from that of the entity's own chunk.
      lists.add_optional(
          make_chunk("change:" + change.source_id + ":" + entity.id, ChunkSection::Delta,
                     fmt::format("{} {}: {} {} -> {}, {} changes; event {}", entity.kind, entity.external_key,
                                 entity.latest_action, core::text::number_or_none(entity.before_revision),
                                 core::text::number_or_none(entity.after_revision), entity.occurrences,
                                 entity.last_event.id),
                     {entity_ref(entity.id, revision, "delta:" + entity.kind)}),
          35, entity.last_event.project_revision);
    }
    // Detail cut from the list is reported per source with its number, so the reader can tell a
    // short list from a complete one.
    if (change.omitted_entities > 0)
      lists.omitted.push_back(
          OmittedRef{.reference = change.source_id,
                     .kind = "source_entity_changes",
                     .reason = "per-source delta detail limit; use immutable source events",
                     .count = change.omitted_entities});
  }

  // Comes after the loop because it needs the final totals. The arguments are numbered since the
  // baseline revision is used twice, so inserting one in the middle shifts the later numbers. The
  // last one is the plural ending: "1 source", "2 sources".
  if (first.sources > 0)
    lists.add_required(make_chunk(
        "first-projections", ChunkSection::Delta,
        fmt::format("First projections after revision {0}: {1} source{6} ({2} source events, r{3}..r{4}; {5} "
                    "entities). What a source held when first projected is current state, not a change: the "
                    "cited sources stand under Sources, and kiv source changes --after-revision {0} lists "
                    "each receipt.",
                    delta.after_revision, first.sources, first.events, first.first_revision,
                    first.last_revision, first.entities, first.sources == 1 ? "" : "s")));
  if (other_sources > 0)
    lists.add_required(make_chunk(
        "other-source-changes", ChunkSection::Delta,
        fmt::format("{} sources this work does not cite changed too ({} source events); their lines are "
                    "optional here, and kiv source changes lists them.",
                    other_sources, other_events)));

  for (const delta::ImportantEvent& event : report.important_events) {
    budget::ContextChunk chunk =
        make_chunk("event:" + event.event.id, ChunkSection::Delta,
                   fmt::format("{} {} at r{}: {}", event.importance, event.event_type,
                               event.event.project_revision, event.summary),
                   {entity_ref(event.event.id, event.event.project_revision, "event")});
    // Importance arrives as a word, so it is compared with the word for Critical. Critical events
    // are required; the others are optional, with the project revision as recency.
    if (event.importance ==
        core::event_payload::importance_word(core::event_payload::EventImportance::Critical))
      lists.add_required(std::move(chunk));
    else
      lists.add_optional(std::move(chunk), 30, event.event.project_revision);
  }
  if (report.omitted_important_events > 0)
    lists.omitted.push_back(OmittedRef{.reference = fmt::format("after_revision:{}", delta.after_revision),
                                       .kind = "important_events",
                                       .reason = "delta event limit; drill down through event history",
                                       .count = report.omitted_important_events});

  if (!report.process_history.empty()) {
    std::vector<std::string> lines;
    for (const delta::ProcessHistoryEntry& entry : report.process_history)
      lines.push_back(fmt::format("{} {}: {} at/before baseline, {} after", entry.event_type,
                                  entry.importance, entry.before_or_at_baseline, entry.after_baseline));
    // Recency outside a workstream is the snapshot's revision. Inside one it is the highest
    // revision among the important events, or the baseline when there are none. With a baseline of
    // 40 and events at r42 and r47 it is 47; without events it is 40.
    uint64_t recency = facts.snapshot_revision;
    if (facts.scoped) {
      recency = delta.after_revision;
      if (!report.important_events.empty()) {
        // Reset to 0 so that the maximum comes from the events alone and the baseline cannot raise
        // it.
        recency = 0;
        for (const delta::ImportantEvent& event : report.important_events)
          recency = std::max(recency, event.event.project_revision);
      }
    }
    lists.add_optional(make_chunk("folded-process-history", ChunkSection::Delta, join(lines, "\n")), 60,
                       recency);
  }

  // The number in the key is the length of the whole required list, not the ordinal of the gap. It
  // is read before the chunk is appended, so each gap gets a new one: with 7 required chunks
  // present, two gaps become delta-gap:7 and delta-gap:8. An extra required chunk earlier on
  // shifts these keys.
  for (const std::string& gap : delta.gaps)
    lists.add_required(
        make_chunk(fmt::format("delta-gap:{}", lists.required.size()), ChunkSection::Delta, gap));
  return {};
}

void add_evidence_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution) {
  for (const assessment::EvidenceView& evidence : resolution.evidence) {
    // "<summary>\nLevel: <level>; currency: <currency>\nReport: <locator>\nSource SHA: <sha>\nScope:
    // <scope>", written in place: a large project has a thousand of these.
    const std::string_view level = values::debug_name(evidence.level);
    const std::string_view currency = values::debug_name(evidence.currency);
    // The explicit string_view matters. With a plain string on one side and the literal on the
    // other, the expression would yield a temporary string, and `sha` would point into freed
    // memory.
    const std::string_view sha = evidence.source_sha ? std::string_view(*evidence.source_sha) : "unknown";
    std::string text;
    // Reserves once to avoid regrowth. The fixed labels take 50 bytes, which the 64 covers, and
    // each scope entry is allowed 16 including its separator. This is only an estimate: longer
    // entries make the string grow, and the text stays the same.
    text.reserve(evidence.summary.size() + level.size() + currency.size() + evidence.locator.size() +
                 sha.size() + 64 + 16 * evidence.scope.size());
    text += evidence.summary;
    text += "\nLevel: ";
    text += level;
    text += "; currency: ";
    text += currency;
    text += "\nReport: ";
    text += evidence.locator;
    text += "\nSource SHA: ";
    text += sha;
    text += "\nScope: ";
    append_joined(text, evidence.scope, ", ");
    lists.add_optional(make_chunk("evidence:" + evidence.external_key, ChunkSection::Evidence,
                                  std::move(text), {entity_ref(evidence.id, evidence.revision, "evidence")}),
                       55, evidence.revision);
  }
  std::string text;
  // An empty gap list still produces a sentence, so the required chunk is never blank and makes
  // clear that no verification command was run.
  if (resolution.evidence_gaps.empty()) {
    text = "No metadata evidence gaps found; verification commands were not executed by compilation.";
  } else {
    std::vector<std::string> lines;
    for (const assessment::EvidenceGap& gap : resolution.evidence_gaps)
      lines.push_back(fmt::format("{} [{}]: {}", gap.code, gap.reference, gap.reason));
    text = join(lines, "\n");
  }
  lists.add_required(make_chunk("evidence-gaps", ChunkSection::Evidence, std::move(text)));
}

// Issues of one kind for one reason listed one by one up to this many; more read as one line.
constexpr size_t kListedIssuesOfOneKind = 3;

// Two passes: the first groups the references by field, code and reason, the second walks the
// issues in order and writes the lines. A folded line stands where the first issue of its group
// stood, and the names it shows are the first three in input order, hence the need for sorted
// input.
std::vector<std::string> completeness_issue_lines(const std::vector<assessment::CompletenessIssue>& issues) {
  // Many issues of one kind for one reason (every decision that declares no
  // applicability, say) read as one line naming the first few: the required
  // text grows with the kinds of gap, not with the number of files.
  using Kind = std::tuple<std::string_view, std::string_view, std::string_view>;
  // Takes the issue by reference because the key only views its strings. With a copy, the views in
  // the map would outlive the strings they point to. For the same reason `issues` must stay
  // unchanged during the call.
  auto kind_of = [](const assessment::CompletenessIssue& i) { return Kind{i.field, i.code, i.reason}; };
  std::map<Kind, std::vector<std::string_view>> references;
  for (const assessment::CompletenessIssue& issue : issues)
    references[kind_of(issue)].push_back(issue.reference);
  std::vector<std::string> lines;
  for (const assessment::CompletenessIssue& issue : issues) {
    const std::vector<std::string_view>& same = references[kind_of(issue)];
    // Three issues of a kind give three lines. Four give one, in the form "code [a, b, c and 1
    // more]: reason".
    if (same.size() <= kListedIssuesOfOneKind) {
      lines.push_back(fmt::format("{} [{}]: {}", issue.code, issue.reference, issue.reason));
    } else if (same.front().data() == issue.reference.data()) {
      const auto listed = same.begin() + static_cast<std::ptrdiff_t>(kListedIssuesOfOneKind);
      lines.push_back(fmt::format("{} [{} and {} more]: {}", issue.code,
                                  fmt::join(same.begin(), listed, ", "), same.size() - kListedIssuesOfOneKind,
                                  issue.reason));
    }
  }
  return lines;
}

budget::ContextChunk completeness_chunk(assessment::CompletenessAssessment& assessment) {
  std::vector<assessment::CompletenessIssue>& issues = assessment.issues;
  // Ordering by all four fields makes the text independent of the order in which the checks ran,
  // and it puts equal issues side by side. The caller's assessment itself is reordered, not a
  // copy.
  std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) {
    return std::tie(a.field, a.code, a.reference, a.reason) <
           std::tie(b.field, b.code, b.reference, b.reason);
  });
  // std::unique drops only neighbouring duplicates, so it depends on the sort above.
  issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
  // Without issues the middle part is empty, which leaves a blank line between the status and the
  // assessment scope.
  return make_chunk("completeness", ChunkSection::Metadata,
                    fmt::format("{}\n{}\n{}", assessment.status, join(completeness_issue_lines(issues), "\n"),
                                assessment.assessment_scope));
}

}  // namespace kiv::context::compile
