/*
 * Names the chunk sections, writes entity and chunk lists straight into JSON text, splits a
 * context's sources into cited and summarised ones, and lays out the budget's records for the
 * codec. The list writers build on one another: a list writer calls the one-chunk writer for each
 * element, which writes the entities and then ends in a shared part that closes the object. They
 * append to the caller's string and leave what it already holds. cite_sources takes its digest
 * from the codec's text, so it depends on the record layouts at the end.
 */
#include "context/budget/context_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget {

std::string_view section_name(ChunkSection section) {
  return core::codec::enum_name(section);
}

std::string_view section_heading(ChunkSection section) {
  static constexpr std::array<std::string_view, 10> kHeadings = {
      "Goal",      "Current Work", "Acceptance", "Rules",    "Dependencies",
      "Decisions", "Recent Delta", "Executions", "Evidence", "Metadata"};
  // The enum value is the index, so the headings must keep the enum's order: Delta has the value 6
  // and gives "Recent Delta". A section added to the enum needs an entry here, or the index runs
  // past the array.
  return kHeadings[static_cast<size_t>(section)];
}

namespace {
// Writes the last member and the closing brace for both kinds of chunk. It can come last because
// `section` sorts after the other keys of either kind. The name is not escaped, as the enum's
// names are plain lower-case words.
void append_chunk_section_text(std::string& out, ChunkSection section) {
  out += ",\"section\":\"";
  out += section_name(section);
  out += "\"}";
}
}  // namespace

// Keys are written as id, kind, revision, which is not the order of the struct or its layout. An
// empty list gives `[]`.
void append_entity_refs_text(std::string& out, const std::vector<EntityRef>& entities) {
  out += '[';
  for (size_t i = 0; i < entities.size(); ++i) {
    const EntityRef& e = entities[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    core::json::append_quoted(out, e.id);
    out += ",\"kind\":";
    core::json::append_quoted(out, e.kind);
    out += ",\"revision\":";
    // The digits live in a buffer inside `revision`, so it has to exist until append has copied
    // them.
    const fmt::format_int revision(e.revision);
    out.append(revision.data(), revision.size());
    out += '}';
  }
  out += ']';
}

void append_selected_chunk_text(std::string& out, const SelectedChunk& chunk) {
  out += "{\"entities\":";
  append_entity_refs_text(out, chunk.entities);
  out += ",\"key\":";
  core::json::append_quoted(out, chunk.key);
  out += chunk.required ? ",\"required\":true" : ",\"required\":false";
  append_chunk_section_text(out, chunk.section);
}

void append_selected_chunks_text(std::string& out, const std::vector<SelectedChunk>& chunks) {
  out += '[';
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += ',';
    append_selected_chunk_text(out, chunks[i]);
  }
  out += ']';
}

// Has the shape of a selected chunk with `reason` in place of `required`; both keys sort between
// `key` and `section`, so the shared ending fits.
void append_omitted_chunk_text(std::string& out, const OmittedChunk& chunk) {
  out += "{\"entities\":";
  append_entity_refs_text(out, chunk.entities);
  out += ",\"key\":";
  core::json::append_quoted(out, chunk.key);
  out += ",\"reason\":";
  core::json::append_quoted(out, chunk.reason);
  append_chunk_section_text(out, chunk.section);
}

void append_omitted_chunks_text(std::string& out, const std::vector<OmittedChunk>& chunks) {
  out += '[';
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += ',';
    append_omitted_chunk_text(out, chunks[i]);
  }
  out += ']';
}

// With five sources, two of them cited and a third stale, three stay in the list and
// `other_sources` gets the count 2 and one digest.
void cite_sources(ContextIdentity& identity, const std::function<bool(const std::string& id)>& cited) {
  std::vector<SourceVersion> kept;
  std::vector<SourceVersion> others;
  // A source that is not fresh stays listed even when uncited, so its state remains visible
  // instead of vanishing into a digest. Elements are moved out, so the old list is unusable until
  // it is replaced below.
  for (SourceVersion& s : identity.source_versions)
    (s.freshness != core::SourceFreshness::Fresh || cited(s.id) ? kept : others).push_back(std::move(s));
  identity.source_versions = std::move(kept);
  // Cleared before the early return, so no older summary survives when nothing is left out.
  identity.other_sources.reset();
  if (others.empty()) return;
  // Sorting makes the digest independent of the order in which the sources came; the kept ones
  // stay in their given order.
  std::ranges::sort(others, {}, &SourceVersion::id);
  identity.other_sources = OtherSources{
      .count = others.size(), .digest = core::hash::sha256_fingerprint(core::codec::to_text(others))};
}

}  // namespace kiv::context::budget

namespace kiv::core::codec {

using namespace context::budget;

KIV_RECORD_LAYOUT(EntityRef, .fields = {field<&R::kind>(), field<&R::id, AsUlid>(), field<&R::revision>()});
// These fields feed the digest in cite_sources, so adding, dropping or renaming one changes it
// even for unchanged sources.
KIV_RECORD_LAYOUT(SourceVersion,
                  .fields = {field<&R::id, AsUlid>(), field<&R::revision>(), field<&R::fingerprint>(),
                             field<&R::freshness>(), field<&R::locator>()});
KIV_RECORD_LAYOUT(WorkstreamBinding,
                  .fields = {field<&R::version>(), field<&R::workstream_id, AsUlid>(),
                             field<&R::authority_version>(), field<&R::ownership_revision>(),
                             field<&R::reader_binding>()});
KIV_RECORD_LAYOUT(OtherSources, .fields = {field<&R::count>(), field<&R::digest>()});
// Without a summary the `other_sources` key is left out altogether, not written as null.
KIV_RECORD_LAYOUT(ContextIdentity,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_key>(),
                             field<&R::project_revision>(), field<&R::work_item_id, AsUlid>(),
                             field<&R::work_item_key>(), field<&R::work_item_revision>(),
                             field<&R::branch_id, AsUlid>(), field<&R::source_versions>(),
                             field<&R::other_sources>().omit_when_absent()});
KIV_RECORD_LAYOUT(SelectedChunk, .fields = {field<&R::key>(), field<&R::section>(), field<&R::required>(),
                                            field<&R::entities>()});
KIV_RECORD_LAYOUT(OmittedChunk, .fields = {field<&R::key>(), field<&R::section>(), field<&R::entities>(),
                                           field<&R::reason>()});
KIV_RECORD_LAYOUT(BudgetedContext,
                  .fields = {
                      field<&R::identity>(), field<&R::workstream_identity>().omit_when_absent(),
                      field<&R::rendered_context>(), field<&R::context_hash>(), field<&R::token_estimate>(),
                      field<&R::required_tokens>(), field<&R::token_budget>(), field<&R::tokenizer>(),
                      field<&R::token_count_scope>(), field<&R::policy>(), field<&R::selected_chunks>(),
                      field<&R::selected_entities>(), field<&R::omitted_chunks>()});
KIV_RECORD_LAYOUT(ContextDiagnostic,
                  .fields = {field<&R::mapping>(), field<&R::locator>(), field<&R::code>(),
                             field<&R::message>(), field<&R::details>().omit_when_absent()});

}  // namespace kiv::core::codec
