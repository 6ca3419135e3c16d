// The text an agent reads: the identity header, the source lines, the chunks
// under their section headings with their key and entity lines, and the
// omission footer. Its bytes are counted and hashed, so the layout is a file
// format.
//
//   Project: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA] r7
//   Work: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0VB] r3
//   Branch: main
//   Sources:
//   <id> r<revision> <fingerprint> <Freshness> <locator>
//
//   ## Rules
//
//   rule:<id>@r4
//   <chunk text>
//
//   Optional chunks omitted: 0. Full details remain available through explicit queries.
//
// Every chunk block, heading and footer begins right after a line feed; the
// budget's cached counting relies on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"

namespace kiv::context::budget {

// Byte offsets of one chunk's text (not its key and entity lines, not the line feed after it).
struct ChunkSpan {
  size_t start = 0;
  size_t end = 0;
  const ContextChunk* chunk = nullptr;
};

struct RenderedContext {
  std::string text;
  std::vector<ChunkSpan> spans;  // in rendering order
};

// The header and one line per source, ending with a line feed (no blank line after it).
std::string render_header(const ContextIdentity& identity, const std::optional<WorkstreamBinding>& binding);
// "<id> r<revision> <fingerprint> <Freshness> <locator>\n": one source under the header of a context
// that no workstream scopes.
void append_source_line(std::string& out, const SourceVersion& source);
// "[key]\n" and one "kind:id@rN\n" per entity: what precedes the chunk's text in its block.
void append_block_head(std::string& out, const ContextChunk& chunk);
// "[key]\n", one "kind:id@rN\n" per entity, the text, "\n".
void append_chunk_block(std::string& out, const ContextChunk& chunk);
// "## Heading\n" (the blank line before it belongs to what precedes it).
std::string heading_line(ChunkSection section);
// "Optional chunks omitted: N. Full details remain available through explicit queries.\n".
std::string footer_line(uint64_t omitted);

// Chunks in (section, key) order, a stable sort of the references given.
std::vector<ChunkRef> rendering_order(std::vector<ChunkRef> refs);

RenderedContext render_context(const ContextIdentity& identity, const std::vector<ChunkRef>& refs,
                               uint64_t omitted, const std::optional<WorkstreamBinding>& binding);

// The spans render_context would give when its text is exactly `expected`; none when the
// rendering differs from it. Compares without writing the rendering out.
std::optional<std::vector<ChunkSpan>> match_rendering(const ContextIdentity& identity,
                                                      const std::vector<ChunkRef>& refs, uint64_t omitted,
                                                      const std::optional<WorkstreamBinding>& binding,
                                                      std::string_view expected);

}  // namespace kiv::context::budget
