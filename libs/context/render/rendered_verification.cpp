#include "context/render/rendered_verification.hpp"

#include <set>
#include <string>

#include "context/budget/whole_chunk_budget.hpp"
#include "context/render/rendered_context.hpp"
#include "core/secrets/findings.hpp"

namespace kiv::context::render {

std::vector<budget::ChunkRef> selected_chunk_refs(const std::vector<budget::SelectedChunk>& selected,
                                                  const std::vector<budget::ContextChunk>& required,
                                                  const std::vector<budget::OptionalChunk>& optional) {
  std::vector<budget::ChunkRef> out;
  auto add = [&](const budget::ContextChunk& c) {
    for (const auto& s : selected)
      if (s.key == c.key && s.section == c.section) {
        out.push_back({&c, s.required});
        return;
      }
  };
  for (const auto& c : required) add(c);
  for (const auto& o : optional) add(o.chunk);
  return out;
}

core::Status verify_rendered_context(reads::ContextReads& store, const budget::BudgetedContext& context,
                                     const std::vector<budget::ContextChunk>& required,
                                     const std::vector<budget::OptionalChunk>& optional) {
  std::vector<budget::ContextChunk> normalized;
  std::vector<bool> flags;
  for (const auto& ref : selected_chunk_refs(context.selected_chunks, required, optional)) {
    KIV_TRY_ASSIGN(budget::ContextChunk n, budget::chunk_identity(*ref.chunk));
    normalized.push_back(std::move(n));
    flags.push_back(ref.required);
  }
  std::vector<budget::ChunkRef> refs;
  for (size_t i = 0; i < normalized.size(); ++i) refs.push_back({&normalized[i], flags[i]});
  RenderedContext rendered =
      render_context(context.identity, refs, context.omitted_chunks.size(), context.workstream_identity);
  if (rendered.text != context.rendered_context)
    return core::fail(core::Error::source_conflict(std::string(kRenderingDiffers)));

  std::vector<std::set<std::string>> span_signatures;
  for (const ChunkSpan& span : rendered.spans) {
    KIV_TRY(store.verify_reviewed_items(context.identity.project_id, span.chunk->entities, span.chunk->text));
    std::set<std::string> signatures;
    for (auto& f : core::secrets::find_findings(span.chunk->text)) signatures.insert(std::move(f.signature));
    span_signatures.push_back(std::move(signatures));
  }

  const auto violation = [] {
    return core::fail(core::Error::rule_violation(std::string(kFindingAcrossChunks)));
  };
  std::vector<core::secrets::SecretFinding> findings = core::secrets::find_findings(rendered.text);
  if (findings.size() > 512) return violation();
  for (const auto& f : findings) {
    if (f.category == core::secrets::SensitiveCategory::Credential) return violation();
    bool covered = false;
    for (size_t i = 0; i < rendered.spans.size() && !covered; ++i)
      covered = rendered.spans[i].start <= f.start && f.end <= rendered.spans[i].end &&
                span_signatures[i].contains(f.signature);
    if (!covered) return violation();
  }
  return {};
}

}  // namespace kiv::context::render
