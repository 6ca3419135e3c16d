// Speed of the whole-chunk budget and of the rules context.
//
// - select_whole_chunks with a 32,000-token budget over 3,000 optional chunks (3 MB): the
//   whole call, final rendering, count and hash included; target 10 ms. The same selection by
//   the literal method (every trial rendered and counted whole) gives the ratio, and counting
//   every chunk text once shows what reading the input alone would cost.
// - The rules report and the rule context of one work item over 400 rules, against the same
//   store calls made alone; target 3 ms beyond them. The store is an in-memory stand-in whose
//   answers are prepared once, so the difference is the context's own work.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "context/budget/internal/whole_chunk_selection.hpp"
#include "context/budget/token_count.hpp"
#include "context/budget/whole_chunk_budget.hpp"
#include "context/rules/rule_context.hpp"
#include "core/query/scope_paths.hpp"

namespace {

using namespace kiv::context;
using kiv::core::Json;

// The two ids differ only in the last character and have the 26 characters of a ULID, the same
// shape ulid_for produces.
constexpr const char* kProject = "01HZX3V8K9Q2M4N6P7R8S9T0VA";
constexpr const char* kWork = "01HZX3V8K9Q2M4N6P7R8S9T0VB";

// Writes the low 40 bits of i as eight base-32 digits, highest first, after a fixed 18-character
// prefix, which gives the 26 characters of a ULID. For i = 3000 the last three digits have the
// values 2, 29 and 24, so the id ends in 000002XR. Distinct indices below 2^40 give distinct ids,
// and ids sort in index order.
std::string ulid_for(size_t i) {
  static const char* digits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01HZX3V8K9Q2M4N6P7";
  for (int k = 7; k >= 0; --k) id += digits[(i >> (5 * k)) & 31];
  return id;
}

// About 1 KB of prose-and-code text per chunk, different in every chunk.
std::string chunk_text(std::mt19937& rng, size_t i) {
  // The list mixes plain words, code fragments, quotes, brackets and multi-byte UTF-8, so token
  // counting and rendering meet more than ASCII prose.
  static const std::vector<std::string> words = {
      "the",  "context",    "budget", "selects",   "whole",  "chunks",   "rule",        "applies",
      "to",   "src/",       "paths",  "under",     "review", "evidence", "was",         "recorded",
      "for",  "commit",     "return", "Result<T>", "{",      "}",        "KIV_TRY(x);", "// why",
      "fn",   "= 42;",      "W-17",   "Décision",  "naïve",  "日本語",   "tests",       "pass",
      "fail", "\"quoted\"", "[link]", "x.y.z"};
  // Both bounds are inclusive, hence the size less one.
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  // The index keeps two texts apart even if the random words were to agree.
  std::string s = "Item " + std::to_string(i) + ":";
  // size() counts bytes, not characters. The longest word has 11 bytes and the separator one, so a
  // text ends between 1,000 and 1,011 bytes.
  while (s.size() < 1000) {
    // Breaks lines at irregular places: a length of 100 leaves 3 and gives a newline, a length of
    // 110 leaves 13 and gives a space.
    s += (s.size() % 97 < 8) ? "\n" : " ";
    s += words[pick(rng)];
  }
  return s;
}

// Input shared by the selection benchmarks and the plain count, so their times refer to the same
// chunks.
struct BudgetInput {
  budget::ContextIdentity identity;
  // The budget here repeats the 32000 that run_selection passes as an argument; change both
  // together.
  Json request = Json{{"intent", "work"}, {"token_budget", 32000}};
  std::vector<budget::ContextChunk> required;
  std::vector<budget::OptionalChunk> optional;
};

// Builds the input on the first call and returns the same object afterwards. Callers fetch it
// before their timed loop, so generating 3 MB of text is not measured.
const BudgetInput& budget_input() {
  static const BudgetInput input = [] {
    BudgetInput in;
    in.identity = {.project_id = kProject,
                   .project_key = "demo",
                   .project_revision = 7,
                   .work_item_id = kWork,
                   .work_item_key = "W-1",
                   .work_item_revision = 3};
    // A fixed seed repeats the same input on every run with one standard library. The
    // distributions are implementation-defined, so another library may produce other chunks, and
    // figures should be compared within one toolchain.
    std::mt19937 rng(3000);
    // The reference names the work item at revision 3, in agreement with the identity above. Text
    // index 0 is used here, and the optional chunks start at 1.
    in.required.push_back({"W-1", budget::ChunkSection::Work, chunk_text(rng, 0), {{"work_item", kWork, 3}}});
    in.required.push_back({"acceptance", budget::ChunkSection::Acceptance, "builds\ntests pass", {}});
    // The drawn number is cast straight to ChunkSection, so this range has to follow any change to
    // that enum's values.
    std::uniform_int_distribution<int> section(0, 9);
    std::uniform_int_distribution<int> priority(1, 7);
    // Braced initializers evaluate left to right, so section, text and priority draw from the one
    // generator in a fixed order. Priorities run from 10 to 70 in steps of 10 and the last field
    // takes 50 values. That is 350 combinations for 3,000 chunks, so many chunks tie on both and
    // differ only in key, text, section and reference.
    for (size_t i = 1; i <= 3000; ++i)
      in.optional.push_back({{"chunk-" + std::to_string(i),
                              static_cast<budget::ChunkSection>(section(rng)),
                              chunk_text(rng, i),
                              {{"goal", ulid_for(i), 1}}},
                             static_cast<uint16_t>(priority(rng) * 10),
                             static_cast<uint64_t>(i % 50)});
    return in;
  }();
  return input;
}

// Runs one selection per iteration with the given counting mode. Everything else is equal between
// the modes, so the ratio of their times reflects the counting alone.
void run_selection(benchmark::State& state, budget::internal::TrialCounting counting) {
  const BudgetInput& in = budget_input();
  // Summed before the loop, because the benchmark timer starts only when the range-for begins.
  size_t bytes = 0;
  for (const auto& o : in.optional) bytes += o.chunk.text.size();
  uint64_t tokens = 0;
  size_t omitted = 0;
  for (auto _ : state) {
    auto out = budget::internal::select_chunks(in.identity, std::nullopt, in.request, in.required,
                                               in.optional, 32000, counting);
    // SkipWithError does not leave a range-for loop by itself, so the return is needed; it also
    // leaves the counters unset for a failed run.
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    // Kept outside the loop's scope so the counters can report the last iteration's result.
    tokens = out->token_estimate;
    omitted = out->omitted_chunks.size();
    benchmark::DoNotOptimize(out->context_hash);
  }
  // Plain counters are printed as they are, not divided by iterations. Equal tokens and omitted
  // values in the cached and literal runs show that both modes reached the same totals.
  state.counters["optional_bytes"] = static_cast<double>(bytes);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["omitted"] = static_cast<double>(omitted);
}

void BM_SelectWholeChunks3000(benchmark::State& state) {
  run_selection(state, budget::internal::TrialCounting::CachedSegments);
}
BENCHMARK(BM_SelectWholeChunks3000)->Unit(benchmark::kMillisecond);

void BM_SelectWholeChunks3000Literal(benchmark::State& state) {
  run_selection(state, budget::internal::TrialCounting::Literal);
}
// One iteration only: the literal method renders and counts the whole selection at every trial,
// too slow to repeat until the timing settles.
BENCHMARK(BM_SelectWholeChunks3000Literal)->Unit(benchmark::kMillisecond)->Iterations(1);

// For reference: counting every chunk text once, which the selection above avoids.
void BM_CountChunkTextsOnce(benchmark::State& state) {
  const BudgetInput& in = budget_input();
  for (auto _ : state) {
    uint64_t n = 0;
    for (const auto& o : in.optional) n += budget::count_tokens(o.chunk.text);
    // Using the sum keeps the compiler from dropping the counting loop.
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountChunkTextsOnce)->Unit(benchmark::kMillisecond);

// ---- rules -------------------------------------------------------------------------

// Answers prepared once; each call copies them out, as a store hands out fresh records.
class PreparedStore : public reads::ContextReads {
 public:
  // Filled by rules_store. The methods below ignore their arguments and return these members, so a
  // wrong project id or key would still get an answer.
  reads::ProjectRecord project;
  std::vector<values::SourceRecord> sources;
  reads::SourcedWorkItem work;
  std::vector<values::RuleApplicability> rules;

  kiv::core::Result<reads::ProjectRecord> find_project_by_id(const std::string&) override { return project; }
  kiv::core::Result<std::vector<values::SourceRecord>> list_active_sources(const std::string&) override {
    return sources;
  }
  kiv::core::Result<reads::SourcedWorkItem> find_work_item_by_key(const std::string&,
                                                                  const std::string&) override {
    return work;
  }
  kiv::core::Result<reads::SourcedWorkItem> work_external_key(const std::string&,
                                                              const std::string&) override {
    return work;
  }
  kiv::core::Result<std::vector<reads::SourcedWorkItem>> list_work_items(const std::string&) override {
    return std::vector<reads::SourcedWorkItem>{work};
  }
  kiv::core::Result<std::vector<values::RuleApplicability>> list_rules(
      const std::string&, const request::WorkScope&, std::span<const kiv::core::query::PathScope>) override {
    // The scope arguments are not applied: applicability was assessed once, in rules_store, for
    // one item and one agent. A request for another agent would receive answers that do not fit
    // it.
    return rules;
  }
  kiv::core::Status verify_reviewed_output(const Json&) override { return {}; }
  kiv::core::Status verify_reviewed_items(const std::string&, const std::vector<budget::EntityRef>&,
                                          const std::string&) override {
    return {};
  }
  kiv::core::Result<reads::CheckedBranch> load_branch_checked(const std::string&,
                                                              const std::string&) override {
    // This store has no branches, sessions or scoped reads, so those lookups report not found.
    return kiv::core::fail(kiv::core::Error::not_found("work branch"));
  }
  kiv::core::Result<reads::SessionRecord> load_session(const std::string&, const std::string&) override {
    return kiv::core::fail(kiv::core::Error::not_found("session"));
  }
  kiv::core::Result<reads::SessionRecord> select_active_session(const std::string&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>&) override {
    return kiv::core::fail(kiv::core::Error::not_found("session"));
  }
  kiv::core::Result<bool> catalog_is_source_mode(const std::string&) override { return false; }
  kiv::core::Result<std::vector<reads::WorkstreamCatalogEntry>> read_workstream_catalog(
      const std::string&) override {
    return std::vector<reads::WorkstreamCatalogEntry>{};
  }
  kiv::core::Result<std::unique_ptr<reads::ScopedRead>> open_scoped_read(
      const std::string&, const reads::ReadPrincipal&, const reads::ScopedReadBinding&) override {
    return kiv::core::fail(kiv::core::Error::not_found("scoped read"));
  }
};

// Builds the store once, on first use. The reference is not const because the read methods are not
// const.
PreparedStore& rules_store() {
  static PreparedStore store = [] {
    PreparedStore s;
    // Revision 9 is repeated in the work item and in every rule below, so all records describe one
    // state of the project.
    s.project = {kProject, "demo", "Demo", "/p", std::nullopt, 9};
    // Indices 90001 and 90002 lie far above the rule indices 0 to 399, so source ids never collide
    // with rule ids.
    values::SourceRecord ledger{.id = ulid_for(90001),
                                .project_id = kProject,
                                .domain = "ledger",
                                .role = "primary",
                                .locator = "work.md",
                                .revision = 3,
                                .fingerprint = "sha256:aa",
                                .freshness = kiv::core::SourceFreshness::Fresh,
                                .config = Json::object()};
    // The copy keeps the ledger's project, role, revision, fingerprint and freshness; only id,
    // domain and locator change.
    values::SourceRecord rules_source = ledger;
    rules_source.id = ulid_for(90002);
    rules_source.domain = "rules";
    rules_source.locator = "rules.md";
    s.sources = {ledger, rules_source};
    s.work.item.meta = {kWork, "W-1", 3, {}};
    s.work.item.status = kiv::core::WorkStatus::InProgress;
    s.work.item.acceptance = {"builds"};
    s.work.item.next_action = "write it";
    s.work.item.paths = {"src/a.cpp", "src/b/c.cpp"};
    s.work.item.tags = {"ui"};
    s.work.source = ledger;
    s.work.project_revision = 9;
    // Built from the item's own paths, tags and key. The agent "bot" must equal the agent_id in
    // the request of BM_Rules400ReportAndContext, or the prepared applicability would not belong
    // to that request.
    kiv::core::query::RuleScopeContext scope{"demo", s.work.item.paths, s.work.item.tags, "W-1", "bot"};
    const kiv::core::ScopeKind kinds[] = {kiv::core::ScopeKind::Project, kiv::core::ScopeKind::Path,
                                          kiv::core::ScopeKind::Tag, kiv::core::ScopeKind::WorkItem,
                                          kiv::core::ScopeKind::Agent};
    // Parallel to kinds: entry n is the value for scope kind n. Rule 7 takes index 2, a Tag scope
    // with value "ui". Each kind gets 80 of the 400 rules.
    const char* values[] = {"*", "src/**", "ui", "W-1", "bot"};
    for (size_t i = 0; i < 400; ++i) {
      values::SourcedRule r;
      r.item.meta = {ulid_for(i), "R-" + std::to_string(1000 + i), 2, {}};
      r.item.text = "Rule " + std::to_string(i) + ": keep the store consistent and every value bound.";
      // Severity cycles by 3 and scope by 5, so every pairing of the two occurs within each 15
      // rules.
      r.item.severity = static_cast<kiv::core::Severity>(i % 3);
      r.item.scope = kiv::core::Scope{kinds[i % 5], values[i % 5]};
      r.source = rules_source;
      r.project_revision = 9;
      // Assessed while preparing, so a timed list_rules call costs only the copy of the records.
      auto assessed = kiv::core::query::assess_rule_applicability(r.item, r.source.freshness, scope);
      s.rules.push_back({r, assessed.applicability, assessed.reasons});
    }
    return s;
  }();
  return store;
}

// The store calls a rules report and a rule context make, alone.
void BM_Rules400StoreCallsAlone(benchmark::State& state) {
  PreparedStore& store = rules_store();
  for (auto _ : state) {
    auto p = store.find_project_by_id(kProject);
    auto w = store.find_work_item_by_key(kProject, "W-1");
    // Each pass copies all 400 rules and reads the project twice. This sequence mirrors by hand
    // the calls the two compiles make, so it has to change when theirs do, or the difference
    // between the benchmarks stops being the context's own work.
    for (int pass = 0; pass < 2; ++pass) {
      auto rules = store.list_rules(kProject, {}, {});
      benchmark::DoNotOptimize(rules);
      for (int k = 0; k < 2; ++k) benchmark::DoNotOptimize(store.find_project_by_id(kProject));
    }
    auto s = store.list_active_sources(kProject);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Rules400StoreCallsAlone)->Unit(benchmark::kMicrosecond);

void BM_Rules400ReportAndContext(benchmark::State& state) {
  PreparedStore& store = rules_store();
  rules::RuleScopeRequest request{.agent_id = "bot"};
  for (auto _ : state) {
    auto report = rules::compile_rules_report(store, kProject, "W-1", std::nullopt, request);
    // Takes the project and work records directly, while the report above starts from an id and a
    // key.
    auto context = rules::compile_rule_context(store, store.project, store.work, request);
    if (!report || !context) {
      state.SkipWithError("rules failed");
      return;
    }
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(context);
  }
}
// The same unit as the store calls alone, so the two times can be subtracted directly.
BENCHMARK(BM_Rules400ReportAndContext)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it stands outside the anonymous namespace.
BENCHMARK_MAIN();
