#include "context/bootstrap/bootstrap_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/codec/record.hpp"
#include "core/execution/status_guidance.hpp"

namespace kiv::context::bootstrap {

namespace {

// The capitalised status name: InProgress, Blocked, ...
std::string_view status_name(core::WorkStatus status) {
  using enum core::WorkStatus;
  switch (status) {
    case Draft:
      return "Draft";
    case Planned:
      return "Planned";
    case Ready:
      return "Ready";
    case Claimed:
      return "Claimed";
    case InProgress:
      return "InProgress";
    case Blocked:
      return "Blocked";
    case Completed:
      return "Completed";
    case Cancelled:
      return "Cancelled";
    case Unknown:
      return "Unknown";
  }
  return "Unknown";
}

void render_rules(const Bootstrap& b, bool bound, BootstrapText& out) {
  // Group key: source id, then (plain form only) source revision. ULID texts order as their numbers.
  std::map<std::pair<std::string, uint64_t>, std::vector<const values::RuleView*>> groups;
  for (const auto& rule : b.critical_rules)
    groups[{rule.source_ref.source_id, bound ? 0 : rule.source_ref.source_revision}].push_back(&rule);
  for (const auto& [key, rules] : groups) {
    out.text += bound ? fmt::format("Required rules [{}]:\n", key.first)
                      : fmt::format("Hard rules [{}@r{}]:\n", key.first, key.second);
    for (const values::RuleView* rule : rules) {
      size_t start = out.text.size();
      out.text += bound ? fmt::format("[{}@r{}]\n{}\n", rule->id, rule->revision, rule->text)
                        : fmt::format("[{}]\n{}\n", rule->source_ref.pointer.value_or("/"), rule->text);
      out.spans.push_back({rule->id, std::string(kRuleSpan), start, out.text.size(), rule->revision});
    }
  }
}

}  // namespace

core::Result<BootstrapText> render_bootstrap_text(const Bootstrap& b,
                                                  const std::optional<budget::WorkstreamBinding>& binding) {
  BootstrapText out;
  std::string& t = out.text;
  const std::string branch = b.branch_id.value_or("main");
  t += "KIV L0 Bootstrap\n";
  t += fmt::format("Project: {} [{}] {}\n", b.project_name, b.project_key, b.project_id);
  if (binding)
    t += fmt::format("Workstream: {} | authority {} | ownership {} | Branch: {}\n", binding->workstream_id,
                     binding->authority_version, binding->ownership_revision, branch);
  else
    t += fmt::format("Revision: {} | Branch: {}\n", b.project_revision, branch);

  if (!b.work) {
    t += "Work: unselected\n";
  } else {
    const BootstrapWorkRow& w = *b.work;
    size_t start = t.size();
    t += fmt::format("Work: {} [{}] r{} \u2014 {}\n", w.external_key, w.id, w.revision, w.title);
    t += fmt::format("Phase: {} | Status: {} ({})\n", w.phase.value_or("unspecified"), w.raw_status,
                     status_name(w.status));
    t += fmt::format("Next: {}\n", w.next_action);
    t += fmt::format("Blocker: {}\n", w.blocker.value_or("none"));
    out.spans.push_back({w.id, std::string(kWorkItemSpan), start, t.size(), w.revision});
    if (binding)
      t += fmt::format("Work source: {}\n", w.source_ref.source_id);
    else
      t += fmt::format("Work source: {}{}@r{}\n", w.source_ref.source_id, w.source_ref.pointer.value_or(""),
                       w.source_ref.source_revision);
  }

  if (b.session) {
    const auto& s = *b.session;
    t += fmt::format("Session: {} r{} {} agent={} provider={} model={}\n", s.id, s.revision, s.status,
                     s.agent_id, s.provider, s.model);
  } else {
    t += "Session: none\n";
  }

  render_rules(b, binding.has_value(), out);

  if (!b.checkpoint) {
    t += "Checkpoint: none for selected work\n";
  } else {
    const auto& c = *b.checkpoint;
    t += fmt::format("Checkpoint origin: {}\n", b.checkpoint_origin);
    t += fmt::format("Checkpoint: {} session={} r{} base={} hash={}\n", c.id, c.session_id, c.revision,
                     c.project_revision, c.context_hash);
    t += fmt::format("Digest: {}\n", c.digest);
    t += fmt::format("Checkpoint next: {}\n", c.next_action);
    for (const auto& loop : c.open_loops) t += fmt::format("Open loop: {}\n", loop);
    for (const auto& changed : c.changed_entities) t += fmt::format("Changed: {}\n", changed);
  }

  for (const auto& execution : b.executions) {
    KIV_TRY_ASSIGN(std::string block, core::execution::execution_status_guidance(execution_view(execution)));
    t += block;
    t += '\n';
  }

  t += b.complete ? "Bootstrap: complete\n" : "CONTEXT INCOMPLETE\n";
  for (const auto& gap : b.gaps) t += fmt::format("Gap {} [{}]: {}\n", gap.code, gap.reference, gap.reason);
  t += "Compile L1 before execution.\n";
  return out;
}

}  // namespace kiv::context::bootstrap
