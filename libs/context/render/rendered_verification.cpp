#include "context/render/rendered_verification.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context/budget/rendered_context.hpp"
#include "context/budget/whole_chunk_budget.hpp"
#include "core/secrets/findings.hpp"

namespace kiv::context::render {

std::vector<budget::ChunkRef> selected_chunk_refs(const std::vector<budget::SelectedChunk>& selected,
                                                  const std::vector<budget::ContextChunk>& required,
                                                  const std::vector<budget::OptionalChunk>& optional) {
  // The first selected entry of each section and key; a chunk takes its flag from that entry.
  struct SelectedKey {
    budget::ChunkSection section;
    std::string_view key;
    bool operator==(const SelectedKey&) const = default;
  };
  struct SelectedKeyHash {
    size_t operator()(const SelectedKey& k) const {
      return std::hash<std::string_view>()(k.key) * 31 + static_cast<size_t>(k.section);
    }
  };
  std::unordered_map<SelectedKey, bool, SelectedKeyHash> first_required;
  first_required.reserve(selected.size());
  for (const auto& s : selected) first_required.try_emplace(SelectedKey{s.section, s.key}, s.required);
  std::vector<budget::ChunkRef> out;
  auto add = [&](const budget::ContextChunk& c) {
    auto found = first_required.find(SelectedKey{c.section, c.key});
    if (found != first_required.end()) out.push_back({&c, found->second});
  };
  for (const auto& c : required) add(c);
  for (const auto& o : optional) add(o.chunk);
  return out;
}

core::Status verify_rendered_context(reads::ContextReads& store, const budget::BudgetedContext& context,
                                     const std::vector<budget::ContextChunk>& required,
                                     const std::vector<budget::OptionalChunk>& optional) {
  // A chunk already in normal form (keys set, entities sorted without repeats) is rendered in
  // place; any other through a normalized copy, which also refuses blank keys.
  std::vector<budget::ChunkRef> refs = selected_chunk_refs(context.selected_chunks, required, optional);
  std::vector<budget::ContextChunk> normalized;
  normalized.reserve(refs.size());
  for (budget::ChunkRef& ref : refs) {
    if (budget::in_normal_form(*ref.chunk)) continue;
    KIV_TRY_ASSIGN(budget::ContextChunk n, budget::chunk_identity(*ref.chunk));
    normalized.push_back(std::move(n));
    ref.chunk = &normalized.back();
  }
  // The chunks must render to exactly the budgeted text; compared piece by piece, so the text is
  // not written out a second time.
  std::optional<std::vector<budget::ChunkSpan>> spans =
      budget::match_rendering(context.identity, refs, context.omitted_chunks.size(),
                              context.workstream_identity, context.rendered_context);
  if (!spans) return core::fail(core::Error::source_conflict(std::string(kRenderingDiffers)));
  const std::string& text = context.rendered_context;

  for (const budget::ChunkSpan& span : *spans)
    KIV_TRY(store.verify_reviewed_items(context.identity.project_id, span.chunk->entities, span.chunk->text));

  const auto violation = [] {
    return core::fail(core::Error::rule_violation(std::string(kFindingAcrossChunks)));
  };
  std::vector<core::secrets::SecretFinding> findings = core::secrets::find_findings(text);
  if (findings.size() > 512) return violation();
  // A chunk's own findings matter only where a finding of the whole text lies within it, and a
  // rendering mostly has none: each chunk is scanned on first need, at most once.
  std::vector<std::optional<std::set<std::string>>> span_signatures(spans->size());
  const auto signatures_of = [&](size_t i) -> const std::set<std::string>& {
    std::optional<std::set<std::string>>& slot = span_signatures[i];
    if (!slot) {
      slot.emplace();
      for (auto& f : core::secrets::find_findings((*spans)[i].chunk->text))
        slot->insert(std::move(f.signature));
    }
    return *slot;
  };
  for (const auto& f : findings) {
    if (f.category == core::secrets::SensitiveCategory::Credential) return violation();
    bool covered = false;
    for (size_t i = 0; i < spans->size() && !covered; ++i)
      covered =
          (*spans)[i].start <= f.start && f.end <= (*spans)[i].end && signatures_of(i).contains(f.signature);
    if (!covered) return violation();
  }
  return {};
}

}  // namespace kiv::context::render
