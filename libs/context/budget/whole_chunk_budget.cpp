#include "context/budget/whole_chunk_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "context/budget/internal/whole_chunk_selection.hpp"
#include "context/budget/token_count.hpp"
#include "context/render/rendered_context.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kiv::context::budget {
namespace {

// Entities of kinds with this prefix name a record at a historical revision (a
// delta change); one record may rightly appear there at two revisions.
constexpr std::string_view kHistoricalKindPrefix = "delta:";

bool in_budget_range(uint64_t budget) {
  return budget >= 1 && budget <= 100000;
}

// ---- cached counting ---------------------------------------------------------------
//
// No o200k_base pre-token runs across a line feed into a following character that
// is neither white space nor '/': the pre-tokens that hold a line feed end with it
// or run on only over white space and '/'. Every block, heading and footer of a
// rendering starts with '[', '#' or 'O' right after a line feed, so the count of a
// rendering is the sum of the counts of its pieces: the header, each heading, each
// block (with the blank line that follows the last block of a section, when
// present) and the footer. Each piece is counted once per call.

// A split point inside a block: after a line feed and before a printable ASCII
// character other than '/'. The last such point keeps the part counted twice short.
size_t last_safe_split(std::string_view block) {
  for (size_t p = block.size(); p-- > 1;) {
    unsigned char c = static_cast<unsigned char>(block[p]);
    if (block[p - 1] == '\n' && c > 0x20 && c < 0x7f && c != '/') return p;
  }
  return 0;
}

struct BlockCounts {
  uint64_t plain = 0;       // the block followed by another block of its section
  uint64_t with_break = 0;  // the block followed by the blank line before a heading or the footer
};

class SegmentCounter {
 public:
  SegmentCounter(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding)
      : header_(count_tokens(render::render_header(identity, binding) + "\n")) {}

  uint64_t header() const { return header_; }

  uint64_t heading(ChunkSection section) {
    auto& slot = headings_[static_cast<size_t>(section)];
    if (!slot) slot = count_tokens(render::heading_line(section));
    return *slot;
  }

  uint64_t footer(uint64_t omitted) {
    auto [it, inserted] = footers_.try_emplace(omitted, 0);
    if (inserted) it->second = count_tokens(render::footer_line(omitted));
    return it->second;
  }

  const BlockCounts& block(const ContextChunk* chunk) {
    auto [it, inserted] = blocks_.try_emplace(chunk);
    if (inserted) {
      buffer_.clear();
      render::append_chunk_block(buffer_, *chunk);
      std::string_view block = buffer_;
      size_t split = last_safe_split(block);
      uint64_t head = split ? count_tokens(block.substr(0, split)) : 0;
      std::string tail(block.substr(split));
      it->second.plain = head + count_tokens(tail);
      tail += '\n';
      it->second.with_break = head + count_tokens(tail);
    }
    return it->second;
  }

 private:
  uint64_t header_;
  std::optional<uint64_t> headings_[10];
  std::map<uint64_t, uint64_t> footers_;
  std::map<const ContextChunk*, BlockCounts> blocks_;
  std::string buffer_;
};

struct RenderOrder {
  bool operator()(const ContextChunk* a, const ContextChunk* b) const {
    if (a->section != b->section) return a->section < b->section;
    return a->key < b->key;
  }
};

// The selected chunks in rendering order and the summed count of their pieces
// (the header included, the footer not).
class CachedRendering {
 public:
  explicit CachedRendering(SegmentCounter& counter) : counter_(counter), total_(counter.header()) {}

  // The count after adding `chunk`, without adding it.
  uint64_t count_with(const ContextChunk* chunk) const { return total_ + delta(chunk); }
  void add(const ContextChunk* chunk) {
    total_ += delta(chunk);
    selected_.insert(chunk);
  }
  uint64_t total() const { return total_; }

 private:
  int64_t delta_value(const ContextChunk* chunk) const {
    auto next = selected_.lower_bound(chunk);
    bool same_next = next != selected_.end() && (*next)->section == chunk->section;
    const ContextChunk* prev = next == selected_.begin() ? nullptr : *std::prev(next);
    bool same_prev = prev && prev->section == chunk->section;
    const BlockCounts& own = counter_.block(chunk);
    if (same_next) return static_cast<int64_t>(own.plain);
    if (!same_prev) return static_cast<int64_t>(counter_.heading(chunk->section) + own.with_break);
    const BlockCounts& before = counter_.block(prev);
    return static_cast<int64_t>(own.with_break + before.plain) - static_cast<int64_t>(before.with_break);
  }
  uint64_t delta(const ContextChunk* chunk) const { return static_cast<uint64_t>(delta_value(chunk)); }

  SegmentCounter& counter_;
  uint64_t total_;
  std::set<const ContextChunk*, RenderOrder> selected_;
};

std::vector<ChunkRef> refs_of(const std::vector<ContextChunk>& required,
                              const std::vector<const ContextChunk*>& extra) {
  std::vector<ChunkRef> refs;
  refs.reserve(required.size() + extra.size());
  for (const auto& c : required) refs.push_back({&c, true});
  for (const auto* c : extra) refs.push_back({c, false});
  return refs;
}

core::Json hashed_identity(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding) {
  if (!binding) return serialize_context_identity(identity);
  core::Json sources = core::Json::array();
  for (const auto& s : identity.source_versions)
    sources.push_back(
        {{"id", s.id}, {"locator", s.locator}, {"freshness", core::codec::to_json(s.freshness)}});
  return core::Json{{"project_id", identity.project_id},
                    {"project_key", identity.project_key},
                    {"work_item_id", identity.work_item_id},
                    {"work_item_key", identity.work_item_key},
                    {"work_item_revision", identity.work_item_revision},
                    {"branch_id", core::codec::to_json(identity.branch_id)},
                    {"scope", serialize_workstream_binding(*binding)},
                    {"sources", std::move(sources)}};
}

struct Candidate {
  ContextChunk chunk;
  uint16_t priority = 0;
  uint64_t recency = 0;
};

}  // namespace

core::Result<ContextChunk> chunk_identity(const ContextChunk& chunk) {
  using core::text::is_blank;
  bool blank = is_blank(chunk.key);
  for (const auto& e : chunk.entities) blank = blank || is_blank(e.kind);
  if (blank) return core::fail(core::Error::invalid_input("context chunk and entity kinds must have keys"));
  ContextChunk out = chunk;
  std::stable_sort(out.entities.begin(), out.entities.end());
  out.entities.erase(std::unique(out.entities.begin(), out.entities.end()), out.entities.end());
  return out;
}

namespace internal {

uint64_t segment_sum(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding,
                     const std::vector<const ContextChunk*>& chunks, uint64_t omitted) {
  SegmentCounter counter(identity, binding);
  CachedRendering rendering(counter);
  for (const auto* c : chunks) rendering.add(c);
  return rendering.total() + counter.footer(omitted);
}

core::Result<BudgetedContext> select_chunks(const ContextIdentity& identity,
                                            const std::optional<WorkstreamBinding>& binding,
                                            const core::Json& request,
                                            const std::vector<ContextChunk>& required_in,
                                            const std::vector<OptionalChunk>& optional_in, uint64_t budget,
                                            TrialCounting counting) {
  if (!in_budget_range(budget))
    return core::fail(core::Error::invalid_input("context token budget must be 1..100000"));
  if (core::text::is_blank(identity.project_key) || core::text::is_blank(identity.work_item_key))
    return core::fail(core::Error::invalid_input("context identity keys must not be blank"));

  ContextIdentity normalized = identity;
  {
    std::map<std::string, const SourceVersion*> by_id;
    for (const auto& s : identity.source_versions) {
      auto [it, inserted] = by_id.try_emplace(s.id, &s);
      if (!inserted &&
          !core::json::json_equal(serialize_source_version(*it->second), serialize_source_version(s)))
        return core::fail(core::Error::invalid_input(fmt::format("conflicting context source {}", s.id)));
    }
    normalized.source_versions.clear();
    for (const auto& [id, s] : by_id) normalized.source_versions.push_back(*s);
  }

  std::vector<ContextChunk> required;
  required.reserve(required_in.size());
  for (const auto& c : required_in) {
    KIV_TRY_ASSIGN(ContextChunk n, chunk_identity(c));
    required.push_back(std::move(n));
  }
  std::vector<Candidate> optional;
  optional.reserve(optional_in.size());
  for (const auto& o : optional_in) {
    KIV_TRY_ASSIGN(ContextChunk n, chunk_identity(o.chunk));
    optional.push_back({std::move(n), o.priority, o.recency});
  }
  std::stable_sort(optional.begin(), optional.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.recency != b.recency) return a.recency > b.recency;
    if (a.chunk.section != b.chunk.section) return a.chunk.section < b.chunk.section;
    return a.chunk.key < b.chunk.key;
  });

  {
    std::set<std::pair<ChunkSection, std::string_view>> seen;
    std::map<std::pair<std::string_view, std::string_view>, uint64_t> revisions;
    auto check = [&](const ContextChunk& c) -> core::Status {
      if (!seen.emplace(c.section, c.key).second)
        return core::fail(core::Error::invalid_input(fmt::format("duplicate context chunk {}", c.key)));
      for (const auto& e : c.entities) {
        if (!std::string_view(e.kind).starts_with(kHistoricalKindPrefix)) {
          auto [it, inserted] = revisions.try_emplace({e.kind, e.id}, e.revision);
          if (!inserted && it->second != e.revision)
            return core::fail(
                core::Error::invalid_input(fmt::format("conflicting entity revision {}", e.id)));
        }
        if (e.kind == "work_item" && e.id == identity.work_item_id &&
            e.revision != identity.work_item_revision)
          return core::fail(core::Error::invalid_input("work revision conflicts with context identity"));
      }
      return {};
    };
    for (const auto& c : required) KIV_TRY(check(c));
    for (const auto& o : optional) KIV_TRY(check(o.chunk));
  }

  const uint64_t optional_count = optional.size();
  std::vector<const ContextChunk*> accepted;
  std::vector<OmittedChunk> omitted;
  uint64_t required_tokens = 0;
  std::string final_text;
  uint64_t final_tokens = 0;

  if (counting == TrialCounting::Literal) {
    required_tokens =
        count_tokens(render::render_context(normalized, refs_of(required, {}), optional_count, binding).text);
    if (required_tokens > budget) return core::fail(core::Error::budget_exceeded(required_tokens, budget));
    for (const auto& o : optional) {
      accepted.push_back(&o.chunk);
      uint64_t footer = optional_count - (accepted.size() - 1) - 1;
      uint64_t n =
          count_tokens(render::render_context(normalized, refs_of(required, accepted), footer, binding).text);
      if (n > budget) {
        accepted.pop_back();
        omitted.push_back({o.chunk.key, o.chunk.section, o.chunk.entities, std::string(kOmittedReason)});
      }
    }
    final_text =
        render::render_context(normalized, refs_of(required, accepted), omitted.size(), binding).text;
    final_tokens = count_tokens(final_text);
  } else {
    SegmentCounter counter(normalized, binding);
    CachedRendering rendering(counter);
    for (const auto& c : required) rendering.add(&c);
    // The required rendering is counted whole as well: its count is reported and
    // must be exact even when it is the one that does not fit.
    required_tokens =
        count_tokens(render::render_context(normalized, refs_of(required, {}), optional_count, binding).text);
    if (required_tokens != rendering.total() + counter.footer(optional_count))
      return select_chunks(identity, binding, request, required_in, optional_in, budget,
                           TrialCounting::Literal);
    if (required_tokens > budget) return core::fail(core::Error::budget_exceeded(required_tokens, budget));
    for (const auto& o : optional) {
      uint64_t footer = optional_count - accepted.size() - 1;
      if (rendering.count_with(&o.chunk) + counter.footer(footer) <= budget) {
        rendering.add(&o.chunk);
        accepted.push_back(&o.chunk);
      } else {
        omitted.push_back({o.chunk.key, o.chunk.section, o.chunk.entities, std::string(kOmittedReason)});
      }
    }
    final_text =
        render::render_context(normalized, refs_of(required, accepted), omitted.size(), binding).text;
    final_tokens = count_tokens(final_text);
    // The sum of the pieces must be the count of the whole; should it ever not be,
    // the literal method decides.
    if (final_tokens != rendering.total() + counter.footer(omitted.size()))
      return select_chunks(identity, binding, request, required_in, optional_in, budget,
                           TrialCounting::Literal);
  }
  if (final_tokens > budget) return core::fail(core::Error::budget_exceeded(final_tokens, budget));

  BudgetedContext out;
  out.token_budget = budget;
  out.required_tokens = required_tokens;
  out.token_estimate = final_tokens;
  out.policy = std::string(binding ? kWorkstreamChunksPolicy : kWholeChunksPolicy);
  out.workstream_identity = binding;

  std::vector<ChunkRef> selection = render::rendering_order(refs_of(required, accepted));
  for (const auto& ref : selection) {
    out.selected_chunks.push_back({ref.chunk->key, ref.chunk->section, ref.required, ref.chunk->entities});
    out.selected_entities.insert(out.selected_entities.end(), ref.chunk->entities.begin(),
                                 ref.chunk->entities.end());
  }
  out.selected_entities.push_back({"work_item", identity.work_item_id, identity.work_item_revision});
  std::sort(out.selected_entities.begin(), out.selected_entities.end());
  out.selected_entities.erase(std::unique(out.selected_entities.begin(), out.selected_entities.end()),
                              out.selected_entities.end());
  out.omitted_chunks = std::move(omitted);

  core::Json hashed = core::Json::object();
  hashed["policy"] = out.policy;
  hashed["tokenizer"] = out.tokenizer;
  hashed["budget"] = budget;
  hashed["identity"] = hashed_identity(normalized, binding);
  hashed["request"] = request;
  hashed["selected_chunks"] = core::codec::to_json(out.selected_chunks);
  hashed["selected_entities"] = core::codec::to_json(out.selected_entities);
  hashed["omitted_chunks"] = serialize_omitted_chunks(out.omitted_chunks);
  hashed["rendered_context"] = final_text;
  out.context_hash = core::hash::sha256_hex(core::json::compact(hashed));
  out.rendered_context = std::move(final_text);
  out.identity = std::move(normalized);
  return out;
}

}  // namespace internal

core::Result<BudgetedContext> select_whole_chunks(const ContextIdentity& identity, const core::Json& request,
                                                  const std::vector<ContextChunk>& required,
                                                  const std::vector<OptionalChunk>& optional,
                                                  uint64_t budget) {
  return internal::select_chunks(identity, std::nullopt, request, required, optional, budget,
                                 internal::TrialCounting::CachedSegments);
}

core::Result<BudgetedContext> select_workstream_chunks(
    const ContextIdentity& identity, const WorkstreamBinding& binding, const core::Json& request,
    const std::vector<ContextChunk>& required, const std::vector<OptionalChunk>& optional, uint64_t budget) {
  if (binding.version != 1 || binding.authority_version == 0 || binding.ownership_revision == 0 ||
      binding.reader_binding.empty())
    return core::fail(core::Error::invalid_input("invalid workstream context identity"));
  return internal::select_chunks(identity, binding, request, required, optional, budget,
                                 internal::TrialCounting::CachedSegments);
}

}  // namespace kiv::context::budget
