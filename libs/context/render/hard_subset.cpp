#include "context/render/hard_subset.hpp"

#include <fmt/format.h>

#include "context/values/value_forms.hpp"
#include "core/codec/record.hpp"

namespace kiv::context::render {

core::Result<std::vector<budget::ContextChunk>> hard_subset_chunks(const rules::RulesReport& report) {
  using budget::ChunkSection;
  using budget::ContextChunk;
  std::vector<ContextChunk> out;
  const rules::WorkView& work = report.work;
  budget::EntityRef work_entity{"work_item", work.meta.id, work.meta.revision};

  std::string status = core::codec::to_text(work.status);
  std::string raw_status;
  core::json::append_quoted(raw_status, work.raw_status);
  out.push_back(
      {work.meta.external_key,
       ChunkSection::Work,
       fmt::format("Status: {}\nRaw status: {}\nBlocker present: {}\nBlocker:\n{}\nNext Action:\n{}", status,
                   raw_status, work.blocker.has_value(), work.blocker.value_or(""), work.next_action),
       {work_entity}});

  out.push_back({"acceptance",
                 ChunkSection::Acceptance,
                 fmt::format("{}", fmt::join(work.acceptance, "\n")),
                 {work_entity}});

  for (const core::Rule& rule : report.rules) {
    std::string scope = core::codec::to_text(rule.scope);
    out.push_back({rule.meta.external_key,
                   ChunkSection::Rules,
                   fmt::format("Severity: hard\nScope: {}\n{}", scope, rule.text),
                   {{"rule", rule.meta.id, rule.meta.revision}}});
  }

  if (!report.complete) {
    ContextChunk gaps{"hard_context_gaps", ChunkSection::Metadata, "CONTEXT INCOMPLETE (hard subset)", {}};
    for (const auto& issue : report.issues) gaps.text += "\n" + issue;
    for (const auto& entry : report.unresolved) {
      const core::Rule& rule = entry.rule.item;
      gaps.entities.push_back({"rule", rule.meta.id, rule.meta.revision});
      gaps.text += fmt::format("\n{}: {}", rule.meta.external_key, fmt::join(entry.reasons, "; "));
    }
    out.push_back(std::move(gaps));
  }
  return out;
}

}  // namespace kiv::context::render
