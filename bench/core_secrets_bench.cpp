// Speed of the secret classifier: the per-argument screen every command pays,
// source scanning throughput, and the worst inputs we know for each pattern.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/findings.hpp"
#include "core/secrets/payload_screen.hpp"
#include "core/secrets/rejection.hpp"

namespace {

using namespace kiv::core::secrets;

// Times the secret classifier and the screens built on it over everyday input, generated documents
// and stored work items, and input shaped to be slow. The everyday texts are generated without
// outside input and from a fixed seed, so runs can be compared with each other. Most benchmarks
// are registered by macro. The slow shapes are registered in a loop while the program starts, each
// with a pointer to a text in a static list that must outlive the run. Rates are in items where
// many short strings are read and in bytes where one long text is.
void BM_ClassifyCommandArguments(benchmark::State& state) {
  const std::vector<std::string> args = {"kiv",
                                         "work",
                                         "show",
                                         "--json",
                                         "--project",
                                         "/home/dev/projects/kiv",
                                         "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                         "--reason",
                                         "implement the ledger parser and its tests",
                                         "--expected-project-revision",
                                         "42"};
  for (auto _ : state) {
    for (const auto& a : args) benchmark::DoNotOptimize(classify_text(a));
  }
  // An item is one argument, so a round over this command counts eleven.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(args.size()));
}
BENCHMARK(BM_ClassifyCommandArguments);

// The screen every projected row read pays: one work item payload as a JSON value.
void BM_RejectWorkItemPayload(benchmark::State& state) {
  // Parsed once, before the loop, so only the walk over the finished value is timed. The raw
  // string pieces are joined by the compiler with nothing between them, so a piece may end in the
  // middle of an object.
  const kiv::core::Json payload = kiv::core::Json::parse(
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"W-17","revision":1,"source_ref":{)"
      R"("source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW","locator":"docs/work.md","source_revision":1,)"
      R"("source_fingerprint":"sha256:0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("pointer":null,"start_line":1,"end_line":2,"section_fingerprint":null},"title":"Parse the ledger",)"
      R"("kind":null,"owner":null,"required":true,"raw_status":"ready","status":"ready","priority":null,)"
      R"("milestone":null,"score":null,"evidence_level":null,"summary":"Read the work table and keep keys",)"
      R"("next_action":"write the reader","blocker":null,"acceptance":["keys kept","errors located"],)"
      R"("tags":["ledger"],"paths":["libs/source/markdown"]})");
  for (auto _ : state) benchmark::DoNotOptimize(reject_secret_value(payload));
}
BENCHMARK(BM_RejectWorkItemPayload);

// Stored work items as a listing reads them: ids and source ids (ULIDs), external keys, titles, status
// words, paths in both cases, section fingerprints, prose and a few long mixed-case identifiers, most of
// them different in every item.
uint64_t mix(uint64_t& state) {
  // Each call moves the state on by a fixed odd step and scrambles a copy of it. The arithmetic is
  // unsigned and wraps, and each step can be undone, so different states give different results.
  // The same seed always gives the same sequence.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string ulid_text(uint64_t& state) {
  // The alphabet has exactly 32 characters, so an index masked with 31 is always within it.
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out = "01J";
  // Two draws serve as one 128-bit store that gives up five bits per character. The 23 characters
  // after "01J" use 115 bits, so it never runs dry. The low bits of `more` must move into the top
  // of `bits` before `more` is shifted, so the two updates have to stay in this order.
  for (uint64_t bits = mix(state), more = mix(state); out.size() < 26;
       bits = (bits >> 5) | (more << 59), more >>= 5)
    out += kCrockford[bits & 31];
  return out;
}

std::string hex_digest(uint64_t& state) {
  // Four draws of 16 digits make exactly 64. The padding with zeros matters: a small draw would
  // otherwise give fewer digits and the total could miss 64.
  std::string out;
  while (out.size() < 64) out += fmt::format("{:016x}", mix(state));
  return out;
}

std::vector<kiv::core::WorkItem> stored_work_items(int count) {
  // A fixed seed makes every run screen the same items. All ids and digests come from this one
  // state in order, so a draw added or removed changes every value after it.
  uint64_t state = 7;
  const std::string ledger_id = ulid_text(state), document_id = ulid_text(state);
  const std::string ledger_fingerprint = "sha256:" + hex_digest(state);
  const std::string document_fingerprint = "sha256:" + hex_digest(state);
  // The tables are indexed by a remainder of the item number, by 5 for paths and tags and by 4 for
  // owners. A change in the length of a table needs the same change in its remainder.
  static constexpr std::string_view kPaths[] = {
      "libs/source/markdown", "src/Services/UserAccountService.cs", "docs/adr/0007-Use-SQLite.md",
      "apps/web/src/components/Nav.tsx", "tests/e2e/kiv_reads_test.cpp"};
  static constexpr std::string_view kOwners[] = {"alice", "team-PlatformInfra01", "bob.smith", "ci-bot"};
  static constexpr std::string_view kTags[] = {"ledger", "P1", "backend", "PaymentsRefundService2", "docs"};
  std::vector<kiv::core::WorkItem> items;
  for (int i = 0; i < count; ++i) {
    // The reference is good for this round only, as the next emplace_back may move the items.
    kiv::core::WorkItem& item = items.emplace_back();
    const bool open = i % 2 == 0;
    item.meta.id = ulid_text(state);
    // Item 3 gets "API-1003" and item 4 gets "W-00004", so the listing holds two styles of key.
    item.meta.external_key = i % 3 == 0 ? fmt::format("API-{}", 1000 + i) : fmt::format("W-{:05}", i);
    item.meta.revision = 1 + i % 4;
    auto& ref = item.meta.source_ref;
    // One item in five comes from a document, whose sections have lines and fingerprints of their own.
    const bool document = i % 5 == 0;
    ref.source_id = document ? document_id : ledger_id;
    ref.locator = document ? "file:///home/dev/kiv/docs/plans/Roadmap.md" : "file:///home/dev/kiv/work.yaml";
    ref.source_revision = 12;
    ref.source_fingerprint = document ? document_fingerprint : ledger_fingerprint;
    // Built from the external key, so the key has to be set first.
    ref.pointer = "/work_items/" + item.meta.external_key;
    if (document) {
      ref.start_line = 4 + 6 * i;
      ref.end_line = 9 + 6 * i;
      ref.section_fingerprint = "sha256:" + hex_digest(state);
    }
    item.title =
        i % 2 == 0 ? fmt::format("Item {}", i) : fmt::format("Parse the ledger's work table, batch {}", i);
    item.kind = "feature";
    item.owner = std::string(kOwners[i % 4]);
    item.required = true;
    item.raw_status = open ? "ready" : "completed";
    item.status = open ? kiv::core::WorkStatus::Ready : kiv::core::WorkStatus::Completed;
    // Three items in four keep the priority unset, so the stored text holds both forms.
    if (i % 4 == 0) item.priority = "high";
    item.milestone = fmt::format("M{}", i % 7);
    // Summaries in prose: some with a colon, some naming keys, as work items do.
    switch (i % 4) {
      case 0:
        item.summary = fmt::format("Item {} of the ledger", i);
        break;
      case 1:
        item.summary = fmt::format("Read the work table of batch {} and name the line of every error", i);
        break;
      case 2:
        item.summary = fmt::format("Batch {}: read the work table, then report", i);
        break;
      default:
        item.summary = fmt::format("Batch {}: keep the keys and the order of the table", i);
        break;
    }
    // The next action and the acceptance list are the same in every item, so the screen also meets
    // strings that come back thousands of times.
    item.next_action = "write the reader";
    item.acceptance = {"keys kept", "errors located at their line"};
    item.tags = {std::string(kTags[i % 5]), "ledger"};
    item.paths = {std::string(kPaths[i % 5])};
  }
  return items;
}

// The 10,000 payloads are written once, on the first call, and shared by the string benchmark and
// the read benchmark, so both work on the same stored text.
const std::vector<std::string>& stored_payloads() {
  static const std::vector<std::string> payloads = [] {
    std::vector<std::string> out;
    for (const auto& item : stored_work_items(10'000))
      out.push_back(kiv::core::json::compact(kiv::core::codec::to_json(item)));
    return out;
  }();
  return payloads;
}

// The strings of those payloads, each as the screen meets it.
void collect_texts(const kiv::core::Json& value, std::vector<std::string>& out) {
  // Walks the value depth first and copies out string values only. Object keys, numbers, booleans
  // and nulls are passed over: {"tags":["ledger","P1"],"revision":3} adds "ledger" and "P1".
  if (value.is_string()) out.push_back(value.get_ref<const std::string&>());
  if (value.is_array())
    for (const auto& e : value) collect_texts(e, out);
  if (value.is_object())
    for (const auto& [key, v] : value.items()) collect_texts(v, out);
}

// The payload screen's question about every string of a listing's stored work items.
void BM_PayloadScreenTexts(benchmark::State& state) {
  // Writing, parsing and collecting happen once, before the first round, and stay out of the time.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& payload : stored_payloads()) collect_texts(kiv::core::Json::parse(payload), out);
    return out;
  }();
  for (auto _ : state) {
    // One screen serves all texts of a round and a new one starts the next. Whatever it keeps can
    // help from text to text, as within one listing, but not from round to round.
    PayloadScreen screen;
    for (const auto& t : texts) benchmark::DoNotOptimize(screen.clean_text(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_PayloadScreenTexts)->Unit(benchmark::kMillisecond);

// A listing's read of those payloads straight from their text through the screen.
void BM_ReadScreenedWorkItems(benchmark::State& state) {
  const auto& payloads = stored_payloads();
  for (auto _ : state) {
    PayloadScreen screen;
    for (const auto& p : payloads) {
      // A fresh item for every payload, so no member is left over from the one before. Making and
      // freeing it is part of the time.
      kiv::core::WorkItem item;
      // A false result marks the benchmark as failed, so a slower route cannot pass unnoticed for
      // the speed of this one.
      if (!kiv::core::codec::read_screened_text_into(p, screen, item)) state.SkipWithError("long way");
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(payloads.size()));
}
BENCHMARK(BM_ReadScreenedWorkItems)->Unit(benchmark::kMillisecond);

void BM_ClassifyShortWords(benchmark::State& state) {
  // Single words without blanks, as keys and short values are. They show the fixed cost of a call,
  // which longer texts hide.
  const std::vector<std::string> words = {"external_key", "ready", "W-17", "docs/work.md",
                                          "source_fingerprint"};
  for (auto _ : state)
    for (const auto& w : words) benchmark::DoNotOptimize(classify_text(w));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_ClassifyShortWords);

std::string markdown_document(size_t size) {
  std::string out;
  size_t n = 0;
  // Whole sections are added until the size is reached, so the document ends on a complete section
  // and runs over by less than one.
  while (out.size() < size) {
    out += "## Section " + std::to_string(n) + "\n\n";
    // The prose names a token budget and a password page without giving a value to either, and the
    // link holds a URL, so the scanner meets words it has to look at in text that carries no
    // secret.
    out +=
        "This paragraph describes the work item, its acceptance criteria and the plan. It mentions the "
        "token budget, the password policy page and the environment in prose only. See "
        "[the guide](https://example.com/guide/" +
        std::to_string(n) + ") for more.\n\n";
    out += "- [ ] write the parser for `ledger.md` entries\n- [x] review the schema of `work_items`\n\n";
    out += "```yaml\nstatus: ready\nowner: team-a\n```\n\n";
    out += "| key | value |\n|---|---|\n| id | W-" + std::to_string(n) + " |\n\n";
    ++n;
  }
  return out;
}

std::string yaml_document(size_t size) {
  std::string out = "version: 1\nitems:\n";
  size_t n = 0;
  while (out.size() < size) {
    out += "  - id: W-" + std::to_string(n) + "\n";
    out += "    title: Implement the importer for batch " + std::to_string(n) + "\n";
    // The test for zero is needed because n is unsigned and 0 - 1 would wrap to a huge number.
    // Item 3 depends on W-2, and item 0 names itself, which does no harm in text that is only
    // scanned.
    out += "    status: in_progress\n    depends_on: [W-" + std::to_string(n > 0 ? n - 1 : 0) + "]\n";
    out += "    acceptance:\n      - parser reads every record\n      - errors name the line\n";
    out += "    evidence: docs/evidence/" + std::to_string(n) + ".md\n";
    ++n;
  }
  return out;
}

void scan_document(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(scan_source_text(doc, "doc"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void BM_ScanMarkdownSource(benchmark::State& state) {
  // 4 << 20 is 4 MiB. The document is built on the first call and kept, so later calls of the
  // benchmark start with it ready.
  static const std::string doc = markdown_document(4 << 20);
  scan_document(state, doc);
}
BENCHMARK(BM_ScanMarkdownSource)->Unit(benchmark::kMillisecond);

void BM_ScanYamlSource(benchmark::State& state) {
  static const std::string doc = yaml_document(4 << 20);
  scan_document(state, doc);
}
BENCHMARK(BM_ScanYamlSource)->Unit(benchmark::kMillisecond);

void BM_FindFindingsMarkdown(benchmark::State& state) {
  // The same builder and size as in BM_ScanMarkdownSource give an equal text, so the two times can
  // be set side by side.
  static const std::string doc = markdown_document(4 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(find_findings(doc));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_FindFindingsMarkdown)->Unit(benchmark::kMillisecond);

// `size` bytes (64 KiB unless given) of `unit` repeated, with an optional head and tail.
std::string repeat(std::string_view unit, std::string_view head = {}, std::string_view tail = {},
                   size_t size = 64 * 1024) {
  // Units are added only while the tail still fits, so the text stays within `size` unless head
  // and tail alone exceed it. "sk-" fits 21,845 times into 65,536 bytes and makes 65,535. The unit
  // must not be empty, or the loop would never end.
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= size) out += unit;
  out += tail;
  return out;
}

// Lines indented one step deeper each, restarting every 200 lines.
std::string staircase(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i)
    s += std::string(i % 200, ' ') + "password=x" + std::to_string(i) + "\n";
  return s;
}

struct Adversary {
  const char* name;
  std::string text;
};

// Each row aims at one pattern. Many repeat the start of a match without what would complete it:
// "url_userinfo_no_at" has scheme, user and password over and over but no "@". Others put a long
// run of blanks between two parts, as in "password", blanks, "x". A matcher that scans the whole
// run again from every start would take quadratic time on these.
std::vector<Adversary> adversaries() {
  return {
      // credential pattern
      {"url_scheme_runs", repeat("a.")},
      {"url_userinfo_no_at", repeat("-a://b:c")},
      {"url_long_password", repeat("c", "x://u:")},
      {"url_schemes_then_at", repeat("a://", {}, "@")},
      {"api_key_prefix_runs", repeat("sk-")},
      {"jwt_segments", repeat("eyJaaaaaaaaa.")},
      {"pem_begin_words", repeat("-----BEGIN A ")},
      {"access_key_ids", repeat("AKIA0123456789ABCDEF0 ")},
      // Bearer and Basic
      {"bearer_words", repeat("bearer ")},
      {"bearer_spaces", repeat(" ", "bearer", "x")},
      {"basic_long_token", repeat("QUFB", "basic ")},
      // secret assignment
      {"assignment_prefix_runs", repeat("a_")},
      {"assignment_joiner_runs", repeat("_", "api", "x")},
      {"assignment_spaces", repeat(" ", "password", "x")},
      {"assignment_keywords", repeat("password ")},
      {"assignment_placeholders", repeat("password=${X} ")},
      {"assignment_schema_json", repeat("password: {\"type\":\"string\"}\n")},
      {"assignment_schema_yaml", repeat("password:\n  type: string\n")},
      {"assignment_open_json", repeat("password={")},
      {"authorization_prose", repeat("the authorization: is set by a proxy here\n")},
      {"authorization_prose_one_line", repeat("the authorization: is set by a proxy here ")},
      {"authorization_prose_full_stop", repeat("x authorization: \u00e9 a ", {}, "\u3002\u7531")},
      // environment assignment
      {"env_name_runs", repeat(std::string(90, 'A') + "\n")},
      {"env_commands", repeat("A_B=1 make\n")},
      {"env_semicolons", repeat(";AB")},
      {"env_assignments_one_line", repeat("x FOO=1 ")},
      // private prompt heading
      {"heading_spaces", repeat(" ", "## private", "prompt x")},
      {"heading_lines", repeat("# private prompt\n")},
      // environment object
      {"env_object_spaces", repeat(" ", "env", "x")},
      {"env_object_block", repeat("  A: null\n", "env:\n")},
      {"env_object_nested", repeat(" ENV: null env:\n")},
      // value-free declaration
      {"declaration_members", repeat(" a: string;", "password: x\ninterface A {")},
      {"declaration_unions", repeat(" | string", "password: x\ninterface A { a: string")},
      {"declaration_lines", repeat("interface A {\n", "password: x\n")},
      {"declarations_holding_assignments", repeat("interface A { password: string }\n")},
      // normalisation and schema reads
      {"escapes", repeat("\\u0041")},
      {"invisible", repeat("\u200b")},
      {"schema_blocks_nested",
       []() {
         // Each block is a key line and a type line two blanks deeper: block 3 has 3 and 5 blanks.
         // Stopping at 60 KiB leaves room for the last block, which is under 500 bytes, so the
         // text stays below the 64 KiB of the other rows.
         std::string s;
         for (int i = 0; s.size() < 60 * 1024; ++i)
           s += std::string(i % 200, ' ') + "password:\n" + std::string(i % 200 + 2, ' ') + "type: string\n";
         return s;
       }()},
  };
}

// The shapes that once took quadratic time, at three sizes: the time per byte
// must stay flat from one size to the next.
struct SizedShape {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. The text is
  // made only when a size is given.
  std::string (*make)(size_t size);
};

// Every shape must fill the size it is given, or its time per byte could not be compared between
// sizes. For 65,536 bytes, "quotes_then_assignments" puts 32,768 quotes first and then 3,640
// assignments of nine bytes, 65,528 in all.
const SizedShape kSizedShapes[] = {
    {"declaration_then_blanks",
     [](size_t n) { return repeat(" ", "password: x\ninterface C { a: string }", "x", n); }},
    {"declaration_head_then_blanks",
     [](size_t n) { return repeat(" ", "password: x\ninterface A {", {}, n); }},
    {"heading_then_blanks", [](size_t n) { return repeat(" ", "## private prompt", "x", n); }},
    {"token_starts_in_one_run", [](size_t n) { return repeat("eyJ-", {}, {}, n); }},
    {"token_start_then_long_run", [](size_t n) { return repeat("a", "eyJ", {}, n); }},
    {"staircase", [](size_t n) { return staircase(n); }},
    {"quotes_then_assignments", [](size_t n) { return repeat(" FOO=${X}", std::string(n / 2, '"'), {}, n); }},
    {"nested_env_items",
     [](size_t n) {
       std::string s;
       for (int i = 0; s.size() < n; ++i) s += std::string(i % 200, ' ') + "- env:\n";
       return s;
     }},
};

// The text comes as a pointer because the benchmark runs long after it was registered. What it
// points to must still be there, unmoved, at that time.
void BM_Adversarial(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(classify_text(*text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

// Takes the same texts as BM_Adversarial, so a shape that is slow only when findings are gathered
// shows up as a gap between the two.
void BM_AdversarialFindings(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(find_findings(*text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

// The list is static because registered benchmarks keep addresses of its texts. It is complete
// before anyone sees it and const afterwards, so no element moves.
const std::vector<Adversary>& all_adversaries() {
  static const std::vector<Adversary> list = adversaries();
  return list;
}

// The name is put together from shape and size, so it is owned here, where Adversary can point to
// a literal.
struct SizedText {
  std::string name;
  std::string text;
};

const std::vector<SizedText>& sized_texts() {
  static const std::vector<SizedText> list = [] {
    std::vector<SizedText> out;
    // Eight shapes at three sizes make 24 texts. Each size is four times the one before, so linear
    // work takes about four times as long per step and quadratic work about sixteen times.
    for (const auto& shape : kSizedShapes)
      for (size_t kib : {64, 256, 1024})
        out.push_back({std::string(shape.name) + "/" + std::to_string(kib) + "KiB", shape.make(kib * 1024)});
    return out;
  }();
  return list;
}

// Its initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. All the slow texts are therefore built at every start, even if a filter then leaves
// them out.
[[maybe_unused]] const bool registered = [] {
  // The loop variable must stay a reference: the address of a text in a copy would dangle after
  // the round.
  for (const auto& a : all_adversaries()) {
    benchmark::RegisterBenchmark((std::string("BM_Adversarial/") + a.name).c_str(), BM_Adversarial, &a.text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_AdversarialFindings/") + a.name).c_str(),
                                 BM_AdversarialFindings, &a.text)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& t : sized_texts()) {
    // The sized texts go through the same two functions as the rows above. Only the name prefix
    // keeps them apart in the report and for a filter.
    benchmark::RegisterBenchmark(("BM_Hostile/" + t.name).c_str(), BM_Adversarial, &t.text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_HostileFindings/" + t.name).c_str(), BM_AdversarialFindings, &t.text)
        ->Unit(benchmark::kMillisecond);
  }
  // The value carries no meaning; it only gives the constant something to be initialised with.
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
