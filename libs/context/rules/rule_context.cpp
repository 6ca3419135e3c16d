/*
 * Sorts a project's rules by how they apply to a piece of work and builds the rules report of one
 * work item from that. The store judges each rule; the code here splits the answers into lists,
 * names repairs for the undecided ones, and adds the report's issues and cited sources. A result
 * is drawn from several store reads, so the project revision is read again after them and a change
 * in between is refused. Only then does the result go through the store's review check, which
 * reads the record form laid out at the end.
 */
#include "context/rules/rule_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "context/branch/branch_context.hpp"
#include "context/rules/rule_repairs.hpp"
#include "core/codec/record_layout.hpp"
#include "core/query/scope_paths.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::context::rules {
namespace {

using core::text::is_blank;
using values::Applicability;

// An absent list and an empty one both count as not blank; it takes an entry that is itself blank.
bool any_blank(const std::optional<std::vector<std::string>>& entries) {
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const std::string& e) { return is_blank(e); });
}

// Orders by external key, and by id where two keys are equal, so the order does not hang on how
// the list arrived.
void sort_rules(std::vector<values::SourcedRule>& rules) {
  const auto before = [](const values::SourcedRule& a, const values::SourcedRule& b) {
    if (a.item.meta.external_key != b.item.meta.external_key)
      return a.item.meta.external_key < b.item.meta.external_key;
    return a.item.meta.id < b.item.meta.id;
  };
  // The store lists rules in this order already; a list in order is left as it is rather than
  // moved through the sort's buffer, which gives the same list.
  if (!std::is_sorted(rules.begin(), rules.end(), before))
    std::stable_sort(rules.begin(), rules.end(), before);
}

// Covers just the reads made before it, so it has to follow the last one. If the caller started at
// revision 7 and the project is now at 8, it fails with a conflict naming both.
core::Status check_revision(reads::ContextReads& store, const std::string& project_id, uint64_t expected) {
  KIV_TRY_ASSIGN(reads::ProjectRecord now, store.find_project_by_id(project_id));
  if (now.project_revision != expected)
    return core::fail(core::Error::revision_conflict(expected, now.project_revision));
  return {};
}

budget::SourceVersion source_version(const values::SourceRecord& s) {
  return budget::SourceVersion{s.id, s.revision, s.fingerprint, s.freshness, s.locator};
}

// Each unknown rule's reasons name what the comparison needs; the open work is read only for a rule without
// a scope, whose repair offers a path scope only while every open work item lists file paths.
core::Status name_repairs(reads::ContextReads& store, const std::string& project_id,
                          const core::WorkItem* work, const RuleScopeRequest& request,
                          std::vector<values::RuleApplicability>& unknown) {
  // With nothing undecided there is nothing to repair, and the work items are not read.
  if (unknown.empty()) return {};
  // Built once and shared by the whole list, since it depends on the work and the request and not
  // on a single rule.
  RuleRepairs repairs = work_rule_repairs(work, request.paths, request.tags);
  if (std::ranges::any_of(unknown, [](const auto& entry) { return lacks_scope(entry.reasons); })) {
    KIV_TRY_ASSIGN(std::vector<reads::SourcedWorkItem> items, store.list_work_items(project_id));
    repairs.scope = unscoped_rule_repair(open_work_without_file_paths(
        items, [](const reads::SourcedWorkItem& w) -> const auto& { return w.item; }));
  }
  for (values::RuleApplicability& entry : unknown) add_repairs(entry.reasons, repairs);
  return {};
}

}  // namespace

// Checks the inputs, works out the scope, lets the store judge the rules against it, and splits
// the answer in two passes: one to count, one to move. Work may be absent; the scope then comes
// from the project and the request alone.
core::Result<RuleContext> compile_rule_context(reads::ContextReads& store,
                                               const reads::ProjectRecord& project,
                                               const std::optional<reads::SourcedWorkItem>& work,
                                               const RuleScopeRequest& request) {
  if ((request.agent_id && is_blank(*request.agent_id)) || any_blank(request.paths) ||
      any_blank(request.tags))
    return core::fail(core::Error::invalid_input("scope identities and paths/tags must not be blank"));
  // A work item read at revision 7 with a project read at 8 is refused. Otherwise the scope would
  // describe one state of the project and the rules another.
  if (work && (work->source.project_id != project.id || work->project_revision != project.project_revision))
    return core::fail(core::Error::invalid_input("work and project must be from the same project revision"));

  RuleContext out;
  // Points into the caller's work and is null without one, so the helpers below must accept null.
  const core::WorkItem* item = work ? &work->item : nullptr;
  RulePaths paths = rule_paths(item ? &item->paths : nullptr, request.paths);
  out.paths_origin = std::string(paths.origin);
  out.context = rule_scope(project.external_key, item, request.paths, request.tags, request.agent_id);

  KIV_TRY_ASSIGN(std::vector<values::RuleApplicability> entries,
                 store.list_rules(project.id, out.context, paths.reach));
  // The entries are large: each list gets its room first, so none is moved again as a list grows.
  size_t not_applicable = 0, unknown = 0, hard = 0, soft = 0;
  for (const auto& entry : entries) {
    if (entry.applicability == Applicability::NotApplicable) ++not_applicable;
    if (entry.applicability == Applicability::Unknown) ++unknown;
    // An applicable rule without severity is left uncounted; the second pass fails on it.
    if (entry.applicability != Applicability::Applicable || !entry.rule.item.severity) continue;
    if (*entry.rule.item.severity == core::Severity::Hard) ++hard;
    if (*entry.rule.item.severity == core::Severity::Soft) ++soft;
  }
  out.not_applicable.reserve(not_applicable);
  out.unknown.reserve(unknown);
  out.hard.reserve(hard);
  out.soft.reserve(soft);
  // What remains is the room for info: of 10 entries with 3 not applicable, 2 unknown, 1 hard and
  // 2 soft, 2 are left. An entry is subtracted at most once, so the unsigned result cannot wrap.
  out.info.reserve(entries.size() - not_applicable - unknown - hard - soft);
  // The entries are moved out here, so the list must not be read after this loop.
  for (auto& entry : entries) {
    switch (entry.applicability) {
      case Applicability::NotApplicable:
        out.not_applicable.push_back(std::move(entry));
        break;
      case Applicability::Unknown:
        out.unknown.push_back(std::move(entry));
        break;
      case Applicability::Applicable: {
        // One such rule fails the whole compilation instead of being filed under info, where a
        // hard rule could go unnoticed. Undecided and not applicable rules may lack a severity.
        if (!entry.rule.item.severity)
          return core::fail(core::Error::context_incomplete("applicable rule lacks explicit severity"));
        auto& list = *entry.rule.item.severity == core::Severity::Hard   ? out.hard
                     : *entry.rule.item.severity == core::Severity::Soft ? out.soft
                                                                         : out.info;
        // Only the rule is kept; the applicability and its reasons are dropped with the entry.
        list.push_back(std::move(entry.rule));
        break;
      }
    }
  }
  // The unknown and not applicable lists are not sorted and keep the store's order.
  sort_rules(out.hard);
  sort_rules(out.soft);
  sort_rules(out.info);
  // May read the open work items, so it must run before the revision check, and before the review
  // check so that the added reasons are reviewed too.
  KIV_TRY(name_repairs(store, project.id, item, request, out.unknown));

  KIV_TRY(check_revision(store, project.id, project.project_revision));
  return verify_reviewed_rule_context(store, std::move(out));
}

// Copies the entries it keeps, because the caller still hands on the context with its full unknown
// list.
std::vector<values::RuleApplicability> retain_unresolved_rules(
    const std::vector<values::RuleApplicability>& unknown) {
  std::vector<values::RuleApplicability> out;
  for (const auto& e : unknown)
    if (may_be_hard(e.rule.item)) out.push_back(e);
  return out;
}

core::Result<RulesReport> compile_rules_report(reads::ContextReads& store, const std::string& project_id,
                                               const std::string& work_key,
                                               const std::optional<std::string>& branch_id,
                                               const RuleScopeRequest& request) {
  KIV_TRY_ASSIGN(RulesAnswer answer, compile_rules_answer(store, project_id, work_key, branch_id, request));
  // A member of a local is not moved on return by itself, so the move is spelled out; the context
  // and work id are dropped.
  return std::move(answer.report);
}

// Gathers project, branch, work and rule context, then fills the report from them. Failed lookups
// end the call, while gaps in the work or its sources become issues in a report that is still
// returned.
core::Result<RulesAnswer> compile_rules_answer(reads::ContextReads& store, const std::string& project_id,
                                               const std::string& work_key,
                                               const std::optional<std::string>& branch_id,
                                               const RuleScopeRequest& request) {
  // Runs before the key is used in a lookup, so a refused key never reaches the store.
  KIV_TRY(core::secrets::reject_secret_str(work_key));
  KIV_TRY_ASSIGN(reads::ProjectRecord project, store.find_project_by_id(project_id));
  // The resolved branch is not used further; the call is made for its failure, which ends the
  // compilation.
  KIV_TRY(branch::resolve_branch_context(store, project, branch_id));
  KIV_TRY_ASSIGN(reads::SourcedWorkItem work, store.find_work_item_by_key(project_id, work_key));
  KIV_TRY_ASSIGN(RuleContext context, compile_rule_context(store, project, work, request));

  RulesReport report;
  report.project_id = project.id;
  report.project_revision = project.project_revision;
  report.branch_id = branch_id;
  const core::WorkItem& item = work.item;
  report.work =
      WorkView{item.meta, item.status, item.raw_status, item.acceptance, item.blocker, item.next_action};

  // From here on a gap adds an issue and does not stop the call, so one report can list several.
  if (work.source.freshness != core::SourceFreshness::Fresh)
    report.issues.emplace_back("work source is not fresh");
  if (item.status == core::WorkStatus::Unknown) report.issues.emplace_back("work status is unknown");
  // The empty list needs its own test, since any_of over no elements is false.
  if (item.acceptance.empty() || std::any_of(item.acceptance.begin(), item.acceptance.end(),
                                             [](const std::string& a) { return is_blank(a); }))
    report.issues.emplace_back("acceptance criteria are missing or blank");
  if (is_blank(item.next_action)) report.issues.emplace_back("next action is missing");
  if (item.status == core::WorkStatus::Blocked && (!item.blocker || is_blank(*item.blocker)))
    report.issues.emplace_back("blocked work has no blocker reason");

  report.unresolved = retain_unresolved_rules(context.unknown);
  // Soft and info rules do not cite their sources here; such a source is listed only if something
  // else cites it.
  std::set<std::string> cited;
  for (const auto& r : context.hard) cited.insert(r.source.id);
  for (const auto& e : report.unresolved) cited.insert(e.rule.source.id);

  KIV_TRY_ASSIGN(std::vector<values::SourceRecord> sources, store.list_active_sources(project_id));
  bool has_rules_source = std::any_of(sources.begin(), sources.end(),
                                      [](const values::SourceRecord& s) { return s.domain == "rules"; });
  // The minimal profile makes a rules source optional, as the completeness
  // assessment holds; a missing one there is no gap of the hard subset, so the
  // context text never reads complete and incomplete at once.
  std::vector<core::Json> configs;
  configs.reserve(sources.size());
  for (const values::SourceRecord& s : sources) configs.push_back(s.config);
  if (!has_rules_source && !source::manifest::is_minimal_context_profile(configs))
    report.issues.emplace_back("rules source is missing");
  for (const auto& s : sources) {
    if (s.domain != "rules") continue;
    // A source of the rules domain is cited even when no reported rule came from it, so its
    // version and freshness still show.
    cited.insert(s.id);
    if (s.freshness != core::SourceFreshness::Fresh)
      report.issues.push_back(fmt::format("rules source {} is not fresh", s.id));
  }
  // Walking the sources rather than the set keeps the store's listing order. A cited id that is
  // not among the active sources yields no entry.
  for (const auto& s : sources)
    if (cited.contains(s.id)) report.source_revisions.push_back(source_version(s));

  // Copied, not moved, because the context is returned beside the report with its hard rules
  // intact.
  for (const auto& r : context.hard) report.rules.push_back(r.item);
  report.scope = context.context;
  report.paths_origin = context.paths_origin;
  // Must follow the last added issue. A single stale rules source makes the report incomplete even
  // when no rule is unresolved.
  report.complete = report.issues.empty() && report.unresolved.empty();

  // The rule context made this check already, but the sources were read after it.
  KIV_TRY(check_revision(store, project_id, project.project_revision));
  KIV_TRY_ASSIGN(report, verify_reviewed_rules_report(store, std::move(report)));
  // The context is moved away here, so whatever the report takes from it has to be copied before
  // this.
  return RulesAnswer{std::move(report), std::move(context), std::move(work.item.meta.id)};
}

// The compact text of the rule context, handed on in pieces of about `kRulePieceBytes`: each ends
// after a whole rule, and the text is the one the context's codec writes.
constexpr size_t kRulePieceBytes = 16 * 1024;

// Hands the sink views into one reused buffer, so a view is valid only during the call and the
// sink must copy what it wants to keep. The pieces are JSON only when joined.
void write_rule_context_pieces(const RuleContext& context,
                               const std::function<void(std::string_view)>& sink) {
  const core::codec::TextStyle style{};
  // A rule sits two levels deep, in a list inside the object, hence two inner steps; the direct
  // members below take one.
  const core::codec::TextStyle element = core::codec::detail::inner(core::codec::detail::inner(style));
  std::string piece;
  // The spare 4096 bytes hold the rule that crosses the limit: 16000 bytes plus a rule of 3000
  // make 19000, within the 20480 reserved.
  piece.reserve(kRulePieceBytes + 4096);
  // Each head closes the list before it and opens its own, so an empty list still comes out as a
  // pair of brackets.
  auto rules = [&]<class T>(std::string_view head, const std::vector<T>& list) {
    piece += head;
    for (size_t i = 0; i < list.size(); ++i) {
      // Depends on the index and not on the buffer, so a piece that follows a flush inside a list
      // starts with the comma.
      if (i > 0) piece += ',';
      core::codec::Codec<T>::write_text(list[i], piece, element);
      // Tested after a whole rule is written, so a piece may run past the limit but a rule is
      // never split.
      if (piece.size() >= kRulePieceBytes) {
        sink(piece);
        piece.clear();
      }
    }
  };
  // The keys and their order repeat the RuleContext layout by hand. A field added or moved there
  // must change here too, or the reviewed text would no longer be the one the codec writes.
  rules(R"({"hard":[)", context.hard);
  rules(R"(],"soft":[)", context.soft);
  rules(R"(],"info":[)", context.info);
  rules(R"(],"unknown":[)", context.unknown);
  rules(R"(],"not_applicable":[)", context.not_applicable);
  piece += R"(],"context":)";
  core::codec::Codec<request::WorkScope>::write_text(context.context, piece,
                                                     core::codec::detail::inner(style));
  piece += R"(,"paths_origin":)";
  core::codec::Codec<std::string>::write_text(context.paths_origin, piece, core::codec::detail::inner(style));
  piece += '}';
  // Never empty, since it holds at least the closing members, so the sink is called even for a
  // context without rules.
  sink(piece);
}

// The rule context carries every active rule of the project: the check reads its compact text a
// piece at a time, never whole, and the value is built only for a text that may hold flagged content.
core::Result<RuleContext> verify_reviewed_rule_context(reads::ContextReads& store, RuleContext context) {
  // A refusal becomes a context_incomplete error with a fixed message, and the context is not
  // returned.
  if (!store.verify_reviewed_output_pieces(
          [&context](const std::function<void(std::string_view)>& sink) {
            write_rule_context_pieces(context, sink);
          },
          [&context] { return core::codec::to_json(context); }))
    return core::fail(core::Error::context_incomplete(std::string(kNotCoveredByReview)));
  return context;
}

core::Result<RulesReport> verify_reviewed_rules_report(reads::ContextReads& store, RulesReport report) {
  // Unlike the rule context, the report is written out whole and passed as a single text; the
  // value is again offered as a callback.
  if (!store.verify_reviewed_output_text(core::codec::to_text(report),
                                         [&report] { return core::codec::to_json(report); }))
    return core::fail(core::Error::context_incomplete(std::string(kNotCoveredByReview)));
  return report;
}

}  // namespace kiv::context::rules

namespace kiv::core::codec {

using namespace context::rules;

namespace {
// The report's rules in the flattened rule form.
FieldLayout<RulesReport> report_rules_field() {
  // Set up by hand because the stored type and the written one differ: reading turns views into
  // rules, and both writers turn rules into views.
  FieldLayout<RulesReport> f;
  f.key = "rules";
  f.read = [](RulesReport& r, const Json& v) -> Status {
    KIV_TRY_ASSIGN(std::vector<context::values::RuleView> views,
                   read<std::vector<context::values::RuleView>>(v));
    // Cleared only after the views were read, so a failed read leaves the rules as they were and a
    // good one replaces them.
    r.rules.clear();
    for (auto& view : views) r.rules.push_back(context::values::rule_from_view(std::move(view)));
    return {};
  };
  f.write_text = [](const RulesReport& r, std::string& out, const TextStyle& st) {
    std::vector<context::values::RuleView> list;
    for (const auto& rule : r.rules) list.push_back(context::values::rule_view(rule));
    Codec<std::vector<context::values::RuleView>>::write_text(list, out, st);
  };
  // Must give the same list as the text writer above, as the review check is handed both forms of
  // one report.
  f.to_json = [](const RulesReport& r) {
    Json a = Json::array();
    for (const auto& rule : r.rules) a.push_back(to_json(context::values::rule_view(rule)));
    return a;
  };
  // The list counts as present even when empty, so a report without hard rules still shows that it
  // has none.
  f.is_absent = [](const RulesReport&) { return false; };
  return f;
}
}  // namespace

// The order here is matched by the piecewise writer above.
KIV_RECORD_LAYOUT(RuleContext,
                  .fields = {field<&R::hard>(), field<&R::soft>(), field<&R::info>(), field<&R::unknown>(),
                             field<&R::not_applicable>(), field<&R::context>(), field<&R::paths_origin>()});
KIV_RECORD_LAYOUT(WorkView,
                  .fields = {field<&R::meta>(), field<&R::status>(), field<&R::raw_status>(),
                             field<&R::acceptance>(), field<&R::blocker>(), field<&R::next_action>()});
// The two rule lists differ in form: rules uses the flattened one, while unresolved keeps whole
// entries with their reasons.
KIV_RECORD_LAYOUT(RulesReport,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::branch_id, AsUlid>(), field<&R::work>(), report_rules_field(),
                             field<&R::scope>(), field<&R::paths_origin>(), field<&R::source_revisions>(),
                             field<&R::unresolved>(), field<&R::issues>(), field<&R::complete>()});

}  // namespace kiv::core::codec
