/*
 * Lays out a work context as text: a header, chunks grouped under section headings, and a footer
 * with the number of omitted chunks. write_rendering is the single walk over that layout and hands
 * each piece to a sink. render_context passes a sink that appends to a string, match_rendering one
 * that compares with an existing text, so both produce the same chunk spans for the same input.
 */
#include "context/budget/rendered_context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/values/value_forms.hpp"

namespace kiv::context::budget {

// A binding selects the shorter form: it adds the workstream line but leaves out the project
// revision, the revision and fingerprint of each source, and the digest of the other sources. A
// missing branch id is shown as main in both forms.
std::string render_header(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding) {
  std::string_view branch = identity.branch_id ? std::string_view(*identity.branch_id) : "main";
  std::string out;
  if (binding) {
    out = fmt::format(
        "Project: {} [{}]\nWorkstream: {} | authority {} | ownership {}\nWork: {} [{}] r{}\nBranch: "
        "{}\nSources:\n",
        identity.project_key, identity.project_id, binding->workstream_id, binding->authority_version,
        binding->ownership_revision, identity.work_item_key, identity.work_item_id,
        identity.work_item_revision, branch);
    for (const auto& s : identity.source_versions)
      fmt::format_to(std::back_inserter(out), "{} {} {}\n", s.id, values::debug_name(s.freshness), s.locator);
    if (identity.other_sources)
      fmt::format_to(std::back_inserter(out),
                     "Other sources: {} visible, all fresh, not cited by this work\n",
                     identity.other_sources->count);
  } else {
    out = fmt::format("Project: {} [{}] r{}\nWork: {} [{}] r{}\nBranch: {}\nSources:\n", identity.project_key,
                      identity.project_id, identity.project_revision, identity.work_item_key,
                      identity.work_item_id, identity.work_item_revision, branch);
    for (const auto& s : identity.source_versions) append_source_line(out, s);
    if (identity.other_sources)
      fmt::format_to(
          std::back_inserter(out),
          "Other sources: {} registered, all fresh, not cited by this work (kiv source list); versions {}\n",
          identity.other_sources->count, identity.other_sources->digest);
  }
  return out;
}

void append_source_line(std::string& out, const SourceVersion& source) {
  fmt::format_to(std::back_inserter(out), "{} r{} {} {} {}\n", source.id, source.revision, source.fingerprint,
                 values::debug_name(source.freshness), source.locator);
}

void append_block_head(std::string& out, const ContextChunk& chunk) {
  out += '[';
  out += chunk.key;
  out += "]\n";
  for (const auto& e : chunk.entities) {
    out += e.kind;
    out += ':';
    out += e.id;
    out += "@r";
    // format_int writes the digits into its own buffer, so no temporary string is made per entity.
    const fmt::format_int revision(e.revision);
    out.append(revision.data(), revision.size());
    out += '\n';
  }
}

// Gives the same bytes as the head, text and line feed that write_rendering emits per chunk; a
// change to one has to be made in the other for them to agree.
void append_chunk_block(std::string& out, const ContextChunk& chunk) {
  append_block_head(out, chunk);
  out += chunk.text;
  out += '\n';
}

std::string heading_line(ChunkSection section) {
  return fmt::format("## {}\n", section_heading(section));
}

std::string footer_line(uint64_t omitted) {
  return fmt::format("Optional chunks omitted: {}. Full details remain available through explicit queries.\n",
                     omitted);
}

// Works on its own copy, so the caller's order stays as it was. Refs with equal section and key
// keep their relative order, which makes the result repeatable for the same input.
std::vector<ChunkRef> rendering_order(std::vector<ChunkRef> refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const ChunkRef& a, const ChunkRef& b) {
    if (a.chunk->section != b.chunk->section) return a.chunk->section < b.chunk->section;
    return a.chunk->key < b.chunk->key;
  });
  return refs;
}

namespace {

// Writes a rendering to `sink` a piece at a time, noting each chunk text's span: the one layout
// behind render_context and match_rendering.
template <class Sink>
void write_rendering(const ContextIdentity& identity, const std::vector<ChunkRef>& refs, uint64_t omitted,
                     const std::optional<WorkstreamBinding>& binding, Sink& sink,
                     std::vector<ChunkSpan>& spans) {
  sink.put(render_header(identity, binding));
  spans.reserve(refs.size());
  // Empty at first, so the first chunk always gets a heading. The order keeps a section's chunks
  // together, so each heading appears once.
  std::optional<ChunkSection> current;
  for (const ChunkRef& ref : rendering_order(refs)) {
    const ContextChunk& chunk = *ref.chunk;
    if (current != chunk.section) {
      sink.put("\n");
      sink.put(heading_line(chunk.section));
      current = chunk.section;
    }
    sink.head(chunk);
    // The span covers the chunk's text alone, without the head before it or the line feed after
    // it. Spans come out in rendering order, not in the order of refs.
    const size_t start = sink.size();
    sink.put(chunk.text);
    spans.push_back({start, sink.size(), ref.chunk});
    sink.put("\n");
  }
  sink.put("\n");
  sink.put(footer_line(omitted));
}

struct TextSink {
  std::string& text;
  void put(std::string_view piece) { text += piece; }
  void head(const ContextChunk& chunk) { append_block_head(text, chunk); }
  size_t size() const { return text.size(); }
};

// Compares what it is given with `expected`, a piece at a time, and stops comparing at the first
// difference.
struct MatchSink {
  std::string_view expected;
  size_t at = 0;
  bool same = true;
  std::string scratch;
  void put(std::string_view piece) {
    // The test of same must come first: while it holds, at is within expected, but after a
    // mismatch at may pass the end, where substr throws.
    same = same && expected.substr(at).starts_with(piece);
    at += piece.size();
  }
  void head(const ContextChunk& chunk) {
    // After a difference the head is no longer counted, so at and the spans stop being exact;
    // match_rendering discards them in that case.
    if (!same) return;
    scratch.clear();
    append_block_head(scratch, chunk);
    put(scratch);
  }
  size_t size() const { return at; }
};

}  // namespace

RenderedContext render_context(const ContextIdentity& identity, const std::vector<ChunkRef>& refs,
                               uint64_t omitted, const std::optional<WorkstreamBinding>& binding) {
  RenderedContext out;
  // Room for the whole text at once: a large text grown by doubling would touch twice its size
  // in fresh pages and copy itself on the way.
  size_t size = 1024;  // the header, the headings and the footer
  for (const auto& s : identity.source_versions)
    size += s.id.size() + s.fingerprint.size() + s.locator.size() + 48;
  for (const ChunkRef& ref : refs) {
    size += ref.chunk->key.size() + ref.chunk->text.size() + 32;
    for (const auto& e : ref.chunk->entities) size += e.kind.size() + e.id.size() + 24;
  }
  out.text.reserve(size);
  TextSink sink{out.text};
  write_rendering(identity, refs, omitted, binding, sink, out.spans);
  return out;
}

std::optional<std::vector<ChunkSpan>> match_rendering(const ContextIdentity& identity,
                                                      const std::vector<ChunkRef>& refs, uint64_t omitted,
                                                      const std::optional<WorkstreamBinding>& binding,
                                                      std::string_view expected) {
  MatchSink sink{expected};
  std::vector<ChunkSpan> spans;
  write_rendering(identity, refs, omitted, binding, sink, spans);
  // The length check refuses an expected text that goes on after the footer: 100 matching bytes
  // against a text of 120 leave same true but at at 100.
  if (!sink.same || sink.at != expected.size()) return std::nullopt;
  return spans;
}

}  // namespace kiv::context::budget
