// Build-time tool: turns the o200k_base ranks shipped in the pinned tiktoken package into the
// canonical rank file ("base64 SP rank LF" in rank order), refuses it unless its SHA-256 is the
// recorded one, builds the encoder's finished lookup structures from it and writes them out for
// the binary: one file with every array, byte for byte, and a C++ source that links that file in
// as read-only data (an assembler .incbin, which costs the compiler nothing) and points the
// encoder's table views at it.
//
// usage: embed_o200k_ranks <o200k_base.json> <expected-sha256> <out.tiktoken> <out.bin> <out.cpp>
//
// The package keeps the ranks as one compact text: a placeholder word, the first rank, then the
// base64 of every token in rank order, all separated by single spaces.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "context/budget/o200k_table_builder.hpp"
#include "core/hash.hpp"

namespace {

using namespace kiv::context::budget::detail;

int fail(const std::string& message) {
  std::cerr << "embed_o200k_ranks: " << message << "\n";
  return 1;
}

bool base64_alphabet_only(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Written next to the target and renamed, so a failed run never leaves a half file behind.
bool write_file(const std::filesystem::path& path, const std::string& data) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Lays the arrays out one after another in one file, each on a cache-line boundary, and writes the
// assembler that gives each its own read-only symbol inside that file.
class Layout {
 public:
  template <class T>
  void add(const char* symbol, const std::vector<T>& values) {
    while (bytes_.size() % 64 != 0) bytes_.push_back('\0');
    const std::size_t offset = bytes_.size();
    const std::size_t size = values.size() * sizeof(T);
    bytes_.append(reinterpret_cast<const char*>(values.data()), size);
    asm_ += fmt::format(
        "  .globl {0}\n  .hidden {0}\n  .type {0}, @object\n  .balign 64\n{0}:\n  .incbin \"{1}\", {2}, {3}\n"
        "  .size {0}, {3}\n",
        symbol, bin_path_, offset, size);
  }
  void set_bin_path(std::string path) { bin_path_ = std::move(path); }
  const std::string& bytes() const { return bytes_; }
  const std::string& assembly() const { return asm_; }

 private:
  std::string bytes_;
  std::string asm_;
  std::string bin_path_;
};

// The path as an assembler string: backslashes and quotes escaped.
std::string asm_string(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    return fail("usage: embed_o200k_ranks <o200k_base.json> <sha256> <out.tiktoken> <out.bin> <out.cpp>");
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::string compact;
  try {
    auto doc = nlohmann::json::parse(in);
    compact = doc.at("bpe_ranks").get<std::string>();
  } catch (const std::exception& e) {
    return fail(std::string("cannot read bpe_ranks: ") + e.what());
  }

  std::istringstream words(compact);
  std::string placeholder, first;
  if (!(words >> placeholder >> first)) return fail("bpe_ranks is too short");
  unsigned long rank = 0;
  try {
    rank = std::stoul(first);
  } catch (const std::exception&) {
    return fail("bpe_ranks does not start with a rank");
  }
  std::string canonical;
  canonical.reserve(compact.size() * 2);
  std::string token;
  while (words >> token) {
    if (!base64_alphabet_only(token)) return fail("bpe_ranks holds a word that is not base64: " + token);
    canonical += token;
    canonical += ' ';
    canonical += std::to_string(rank++);
    canonical += '\n';
  }

  const std::string digest = kiv::core::hash::sha256_hex(canonical);
  if (digest != argv[2]) return fail("rank file SHA-256 is " + digest + ", expected " + argv[2]);

  auto built = build_o200k_tables(canonical);
  if (!built) return fail(built.error().text);
  const O200kTableData& d = *built;
  const O200kTables view = d.view();

  Layout layout;
  layout.set_bin_path(asm_string(std::filesystem::absolute(argv[4]).string()));
  layout.add("kiv_o200k_slots", d.slots);
  layout.add("kiv_o200k_token_bytes", d.token_bytes);
  layout.add("kiv_o200k_token_offsets", d.token_offsets);
  layout.add("kiv_o200k_pair_ranks", d.pair_ranks);
  layout.add("kiv_o200k_byte_ranks", d.byte_ranks);
  layout.add("kiv_o200k_token_filter", d.token_filter);
  layout.add("kiv_o200k_prefix_filter", d.prefix_filter);
  layout.add("kiv_o200k_splits", d.splits);
  layout.add("kiv_o200k_short_index", d.short_index);
  layout.add("kiv_o200k_short_nodes", d.short_nodes);
  layout.add("kiv_o200k_short_starts", d.short_starts);
  layout.add("kiv_o200k_triple_ranks", d.triple_ranks);
  layout.add("kiv_o200k_quad_keys", d.quad_keys);
  layout.add("kiv_o200k_quad_ranks", d.quad_ranks);
  layout.add("kiv_o200k_class_index", d.class_index);
  layout.add("kiv_o200k_class_blocks", d.class_blocks);

  // The digest of the data file names its content, so the source changes (and is compiled again)
  // whenever the data does; the .incbin itself is invisible to the build's dependency scanning.
  const std::string source = fmt::format(
      R"(// Generated at build time from the pinned tiktoken package (rank file SHA-256 {digest}).
// The arrays live in {bin} (SHA-256 {bin_digest}).
#include "context/budget/o200k_tables.hpp"

// The data file's digest stands in the assembler text too: a compiler cache that hashes only the
// preprocessed source (no comments) must still see a new object whenever the data changes.
asm(R"asm(
  # tables SHA-256 {bin_digest}
  .section .rodata.kiv_o200k,"a"
{assembly}  .previous
)asm");

namespace kiv::context::budget::detail {{

extern "C" {{
extern const RankSlot kiv_o200k_slots[];
extern const unsigned char kiv_o200k_token_bytes[];
extern const std::uint32_t kiv_o200k_token_offsets[];
extern const std::uint32_t kiv_o200k_pair_ranks[];
extern const std::uint32_t kiv_o200k_byte_ranks[];
extern const std::uint64_t kiv_o200k_token_filter[];
extern const std::uint64_t kiv_o200k_prefix_filter[];
extern const std::uint64_t kiv_o200k_splits[];
extern const std::uint16_t kiv_o200k_short_index[];
extern const ShortNode kiv_o200k_short_nodes[];
extern const ShortNodeStart kiv_o200k_short_starts[];
extern const std::uint32_t kiv_o200k_triple_ranks[];
extern const std::uint16_t kiv_o200k_quad_keys[];
extern const std::uint32_t kiv_o200k_quad_ranks[];
extern const std::uint16_t kiv_o200k_class_index[];
extern const std::uint8_t kiv_o200k_class_blocks[];
}}

namespace {{
constinit const O200kTables kTables{{
    .slots = kiv_o200k_slots,
    .slot_mask = {slot_mask}u,
    .token_bytes = kiv_o200k_token_bytes,
    .token_offsets = kiv_o200k_token_offsets,
    .count = {count}u,
    .pair_ranks = kiv_o200k_pair_ranks,
    .byte_ranks = kiv_o200k_byte_ranks,
    .token_filter = kiv_o200k_token_filter,
    .prefix_filter = kiv_o200k_prefix_filter,
    .splits = kiv_o200k_splits,
    .short_index = kiv_o200k_short_index,
    .short_nodes = kiv_o200k_short_nodes,
    .short_starts = kiv_o200k_short_starts,
    .triple_ranks = kiv_o200k_triple_ranks,
    .quad_keys = kiv_o200k_quad_keys,
    .quad_ranks = kiv_o200k_quad_ranks,
    .class_index = kiv_o200k_class_index,
    .class_blocks = kiv_o200k_class_blocks,
}};
}}  // namespace

const O200kTables& embedded_o200k_tables() {{ return kTables; }}

}}  // namespace kiv::context::budget::detail
)",
      fmt::arg("digest", digest), fmt::arg("bin", std::filesystem::path(argv[4]).filename().string()),
      fmt::arg("bin_digest", kiv::core::hash::sha256_hex(layout.bytes())),
      fmt::arg("assembly", layout.assembly()), fmt::arg("slot_mask", view.slot_mask),
      fmt::arg("count", view.count));

  if (!write_file(argv[3], canonical)) return fail(std::string("cannot write ") + argv[3]);
  if (!write_file(argv[4], layout.bytes())) return fail(std::string("cannot write ") + argv[4]);
  if (!write_file(argv[5], source)) return fail(std::string("cannot write ") + argv[5]);
  return 0;
}
