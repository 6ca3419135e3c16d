// The records of a budgeted context: the whole chunks a builder hands in, the
// identity the context is bound to, and what the budget selected, left out and
// rendered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget {

// Sections in their rendering order.
enum class ChunkSection : uint8_t {
  Goal,
  Work,
  Acceptance,
  Rules,
  Dependencies,
  Decisions,
  Delta,
  Executions,
  Evidence,
  Metadata,
};

// "goal", "work", ... as the JSON forms write it.
std::string_view section_name(ChunkSection section);
// "Goal", "Current Work", ... as the rendered text heads it.
std::string_view section_heading(ChunkSection section);

// One persisted entity a chunk's text is drawn from. Ordered by kind (bytes),
// id (ULID text, which is the numeric order) and revision.
struct EntityRef {
  std::string kind;
  std::string id;  // ULID
  uint64_t revision = 0;
  auto operator<=>(const EntityRef&) const = default;
  bool operator==(const EntityRef&) const = default;
};

struct ContextChunk {
  std::string key;
  ChunkSection section = ChunkSection::Goal;
  std::string text;
  std::vector<EntityRef> entities;
  bool operator==(const ContextChunk&) const = default;
};

struct OptionalChunk {
  ContextChunk chunk;
  uint16_t priority = 0;  // lower first
  uint64_t recency = 0;   // larger first among equal priorities
};

// A chunk of the working selection and of the renderer's input.
struct ChunkRef {
  const ContextChunk* chunk = nullptr;
  bool required = false;
};

// One registered source as a context cites it.
struct SourceVersion {
  std::string id;  // ULID
  uint64_t revision = 0;
  std::string fingerprint;
  core::SourceFreshness freshness = core::SourceFreshness::Fresh;
  std::string locator;
  bool operator==(const SourceVersion&) const = default;
};

// The workstream identity under which a context is read.
struct WorkstreamBinding {
  uint32_t version = 1;
  std::string workstream_id;  // ULID
  uint64_t authority_version = 0;
  uint64_t ownership_revision = 0;
  std::string reader_binding;
  bool operator==(const WorkstreamBinding&) const = default;
};

// The registered sources a context does not cite one by one, all fresh:
// how many, and a digest of their versions, so that the context hash still
// changes when any of them does.
struct OtherSources {
  uint64_t count = 0;
  std::string digest;  // "sha256:" and the SHA-256 of their SourceVersion records as a compact JSON array
  bool operator==(const OtherSources&) const = default;
};

struct ContextIdentity {
  std::string project_id;  // ULID
  std::string project_key;
  uint64_t project_revision = 0;
  std::string work_item_id;  // ULID
  std::string work_item_key;
  uint64_t work_item_revision = 0;
  std::optional<std::string> branch_id;  // ULID; absent on the main line
  std::vector<SourceVersion> source_versions;
  std::optional<OtherSources> other_sources;  // absent when every source is cited
  bool operator==(const ContextIdentity&) const = default;
};

// Keeps in `identity.source_versions` the sources whose id `cited` holds and
// every source that is not fresh; the rest, in id order, become
// `other_sources` (none when nothing is left out). A work item's context so
// grows with what it draws on, not with every file the project registers.
void cite_sources(ContextIdentity& identity, const std::function<bool(const std::string& id)>& cited);

struct SelectedChunk {
  std::string key;
  ChunkSection section = ChunkSection::Goal;
  bool required = false;
  std::vector<EntityRef> entities;
  bool operator==(const SelectedChunk&) const = default;
};

inline constexpr std::string_view kOmittedReason = "insufficient_budget_for_whole_chunk";

struct OmittedChunk {
  std::string key;
  ChunkSection section = ChunkSection::Goal;
  std::vector<EntityRef> entities;
  std::string reason{kOmittedReason};
  bool operator==(const OmittedChunk&) const = default;
};

inline constexpr std::string_view kTokenizer = "o200k_base";
inline constexpr std::string_view kTokenCountScope =
    "Exact o200k_base ordinary-text token count of rendered_context, including headings, references and "
    "omission footer. JSON transport/envelope, tool framing and surrounding conversation are excluded. "
    "Counts for other model tokenizers may differ; no cross-tokenizer error bound is claimed.";
inline constexpr std::string_view kWholeChunksPolicy = "kiv.whole_chunks.v1";
inline constexpr std::string_view kWorkstreamChunksPolicy = "kiv.workstream_chunks.v1";

struct BudgetedContext {
  ContextIdentity identity;
  std::optional<WorkstreamBinding> workstream_identity;
  std::string rendered_context;
  std::string context_hash;  // 64 lower-case hex digits
  uint64_t token_estimate = 0;
  uint64_t required_tokens = 0;
  uint64_t token_budget = 0;
  std::string tokenizer{kTokenizer};
  std::string token_count_scope{kTokenCountScope};
  std::string policy;
  std::vector<SelectedChunk> selected_chunks;
  std::vector<EntityRef> selected_entities;
  std::vector<OmittedChunk> omitted_chunks;
};

// One source issue as the branch delta reports it.
struct ContextDiagnostic {
  std::string mapping;
  std::optional<std::string> locator;
  std::string code;
  std::string message;
  std::optional<core::Json> details;
  bool operator==(const ContextDiagnostic&) const = default;
};

// The compact text of the value forms of an entity list and of the two chunk lists (members in
// key order), written straight from the records: the bulk of the context hash text and of the
// compilation's reviewed output.
void append_entity_refs_text(std::string& out, const std::vector<EntityRef>& entities);
void append_selected_chunks_text(std::string& out, const std::vector<SelectedChunk>& chunks);
void append_omitted_chunks_text(std::string& out, const std::vector<OmittedChunk>& chunks);
// One element of each chunk list, for writers that hand on a long list in parts.
void append_selected_chunk_text(std::string& out, const SelectedChunk& chunk);
void append_omitted_chunk_text(std::string& out, const OmittedChunk& chunk);

}  // namespace kiv::context::budget

namespace kiv::core::codec {
KIV_ENUM(context::budget::ChunkSection, "goal", "work", "acceptance", "rules", "dependencies", "decisions",
         "delta", "executions", "evidence", "metadata");
KIV_RECORD(context::budget::EntityRef);
KIV_RECORD(context::budget::SourceVersion);
KIV_RECORD(context::budget::OtherSources);
KIV_RECORD(context::budget::WorkstreamBinding);
KIV_RECORD(context::budget::ContextIdentity);
KIV_RECORD(context::budget::SelectedChunk);
KIV_RECORD(context::budget::OmittedChunk);
KIV_RECORD(context::budget::BudgetedContext);
KIV_RECORD(context::budget::ContextDiagnostic);
}  // namespace kiv::core::codec
