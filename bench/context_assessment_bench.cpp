// Cost of a work delta and of the assessments behind a compiled context, on a
// project of 2,000 work items (the first depending on all others), 1,000 evidence
// records and 200 accepted decisions bound to the first item, and 20,000
// events. Each figure stands next to the store work it cannot avoid:
// - the delta command against the source refresh plus the store's delta alone
//   (baselines 200 revisions back and at 0);
// - the dependency, decision and evidence resolution against its three store
//   reads alone, with the secret screening of the evidence summaries apart;
// - the completeness verdict over 2,000 unresolved dependencies (pure).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "context/assessment/completeness.hpp"
#include "context/assessment/dependency_resolution.hpp"
#include "context/assessment/store_dependency_reads.hpp"
#include "context/delta/run_delta.hpp"
#include "context/delta/store_delta_reads.hpp"
#include "context/reads/store_context_reads.hpp"
#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/delta/project_delta.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/projected_rows.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 2000;
constexpr int kEvidence = 1000;
constexpr int kDecisions = 200;
constexpr int kEvents = 20000;
// Fixed ids: "01J" and 23 digits read as a ULID.
std::string id(int base, int i) {
  return fmt::format("01J{:023}", static_cast<uint64_t>(base) * 100000 + static_cast<uint64_t>(i));
}
const std::string kSource = id(9, 0);

void check(const auto& result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error().display());
    std::abort();
  }
}

std::string key(int i) {
  return fmt::format("W-{:04}", i);
}

struct Project {
  platform::PrivateTempDir dir;
  std::filesystem::path root;
  std::string project;
  uint64_t revision = 0;
  store::opening::StoreHandle store;
  std::unique_ptr<source::snapshot::QuerySnapshot> snapshot;

  Project() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    root = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(root / ".kiv");
    write("goal.md", "# Ship {#g}\nSoon.\n");
    write(".kiv/project.toml",
          "[project]\nname = \"bench\"\n\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\n"
          "path = \"goal.md\"\nadapter = \"markdown-heading-v1\"\n");
    const auto db = root / ".kiv/state.db";
    check(store::opening::open_for_migration(db));
    auto opened = store::opening::open_for_write(db);
    check(opened);
    store = std::move(*opened);
    auto first = source::snapshot::refresh_and_snapshot(store, root);
    check(first);
    project = first->projection_summary.project_id;
    fill();
    snapshot = std::make_unique<source::snapshot::QuerySnapshot>(take_snapshot());
  }

  void write(const char* name, const char* text) {
    FILE* f = std::fopen((root / name).c_str(), "w");
    if (!f) std::abort();
    std::fputs(text, f);
    std::fclose(f);
  }

  source::snapshot::QuerySnapshot take_snapshot() {
    auto s = source::snapshot::refresh_and_snapshot(store, root);
    check(s);
    return std::move(*s);
  }

  void fill() {
    auto& c = store.connection;
    // No mapping key: the refresh leaves the source as it is.
    check(c.execute(
        "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,config_json) "
        "VALUES(?1,?2,'ledger','primary','work.md','markdown','a','fresh','{}')",
        kSource, project));
    check(c.exec("BEGIN"));
    for (int i = 0; i < kItems; ++i) {
      check(c.exec(store::testing::insert_work_item_sql(
          project, id(1, i), key(i), kSource,
          store::testing::work_item_payload(id(1, i), key(i), kSource, i == 0 ? "in_progress" : "ready",
                                            2))));
      if (i > 0)
        check(c.execute(
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision) "
            "VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,1,"
            "?5,?6,1,1)",
            id(2, i), project, key(0), key(i), kSource,
            fmt::format(
                R"({{"source_id":"{}","locator":"work.md","source_revision":1,"source_fingerprint":"f"}})",
                kSource)));
    }
    for (int i = 0; i < kDecisions; ++i) {
      const std::string d = id(3, i);
      const std::string payload = fmt::format(
          R"({{"id":"{}","external_key":"D-{:03}","revision":1,"source_ref":{{"source_id":"{}","locator":"d.md",)"
          R"("source_revision":1,"source_fingerprint":"sha256:00","pointer":null,"start_line":1,"end_line":2,)"
          R"("section_fingerprint":null}},"title":"t","status":"accepted","raw_status":"accepted",)"
          R"("decision":"Decision {}","rationale":"r","affected_keys":{},"paths":{}}})",
          d, i, kSource, i, i % 2 ? R"(["W-0000"])" : "[]", i % 2 ? "[]" : R"(["src/path-0"])");
      check(c.execute(
          "INSERT INTO "
          "decisions(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
          "payload_json,updated_at,status,decision) VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,'accepted','d')",
          d, project, fmt::format("D-{:03}", i), kSource, payload));
    }
    for (int i = 0; i < kEvidence; ++i) {
      core::Evidence e;
      e.id = id(4, i);
      e.project_id = project;
      e.work_item_id = id(1, 0);
      e.external_key = fmt::format("EV-{:04}", i);
      e.evidence_type = "test";
      e.level = core::EvidenceLevel::LocallyVerified;
      e.summary =
          fmt::format("Ran the unit suite for change {}; all {} cases passed on the build host.", i, i + 40);
      e.locator = "reports/run.txt";
      e.sha256 = std::string(64, 'a');
      e.command = "ctest";
      e.scope = {key(0)};
      e.revision = 1;
      check(c.execute(
          "INSERT INTO "
          "evidence(id,project_id,work_item_id,external_key,evidence_type,level,summary,locator,sha256,"
          "source_sha,command,scope_json,branch_id,revision,verified_at,active,payload_json) "
          "VALUES(?1,?2,?3,?4,'test','locally_verified',?5,?6,?7,NULL,'ctest',?8,NULL,1,NULL,1,?9)",
          e.id, project, e.work_item_id, e.external_key, e.summary, e.locator, e.sha256,
          core::codec::to_text(e.scope), core::codec::to_text(e)));
    }
    for (int i = 1; i <= kEvents; ++i) {
      const bool source_event = i % 10 == 0;
      const std::string payload =
          source_event ? fmt::format(R"({{"source_id":"{}","change_schema":2}})", kSource) : "{}";
      check(c.execute(
          "INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
          "project_revision,created_at) VALUES(?1,?2,?3,?4,?5,'event',?6,?7,?8)",
          id(5, i), project,
          source_event ? std::optional<std::string>() : std::optional<std::string>(id(1, 0)),
          source_event ? "source.refreshed" : "work.noted", i % 20 == 0 ? "high" : "normal", payload,
          static_cast<int64_t>(i), static_cast<int64_t>(i)));
    }
    check(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", static_cast<int64_t>(kEvents),
                    project));
    check(c.exec("COMMIT"));
    revision = kEvents;
  }
};

Project& project() {
  static Project p;
  return p;
}

context::delta::OpenDeltaSnapshot opener(Project& p) {
  return context::delta::store_delta_snapshot(p.store);
}

uint64_t baseline_of(const benchmark::State& state) {
  return state.range(0) == 0 ? 0 : kEvents - static_cast<uint64_t>(state.range(0));
}

void BM_RefreshAndDeltaEntry(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    source::snapshot::QuerySnapshot s = p.take_snapshot();
    auto delta = store::delta::delta_entry(s.snapshot_store, p.project,
                                           {p.revision, id(1, 0), std::nullopt, baseline_of(state), 12, 24});
    check(delta);
    benchmark::DoNotOptimize(delta->important_event_count);
  }
}
BENCHMARK(BM_RefreshAndDeltaEntry)->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_CompileDelta(benchmark::State& state) {
  Project& p = project();
  context::delta::DeltaRequest request;
  request.work_item_key = key(0);
  request.baseline = context::request::DeltaBaseline::at_revision(baseline_of(state));
  request.event_limit = 12;
  request.entity_limit_per_source = 24;
  auto open = opener(p);
  for (auto _ : state) {
    auto delta = context::delta::compile_delta(p.root, request, open);
    check(delta);
    benchmark::DoNotOptimize(delta->delta.after_revision);
  }
}
BENCHMARK(BM_CompileDelta)->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond);

// The three store reads of a resolution, alone (graph, decisions, evidence).
void BM_ResolutionStoreReads(benchmark::State& state) {
  Project& p = project();
  context::assessment::StoreDependencyReads reads(p.snapshot->snapshot_store);
  for (auto _ : state) {
    size_t n = 0;
    if (state.range(0) == 0) {
      auto graph = reads.load_graph(p.project, key(0));
      check(graph);
      n = graph->items.size();
    } else if (state.range(0) == 1) {
      auto decisions = reads.decision_applicability(p.project, key(0), std::nullopt);
      check(decisions);
      n = decisions->size();
    } else {
      auto evidence = reads.evidence_currency(p.project, key(0), std::nullopt, std::nullopt);
      check(evidence);
      n = evidence->size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ResolutionStoreReads)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Everything a resolution does beyond those reads, on their results.
void BM_ResolutionBeyondReads(benchmark::State& state) {
  Project& p = project();
  context::reads::StoreContextReads context_reads(p.snapshot->snapshot_store);
  context::assessment::StoreDependencyReads reads(p.snapshot->snapshot_store);
  auto work = context_reads.find_work_item_by_key(p.project, key(0));
  auto graph = reads.load_graph(p.project, key(0));
  auto decisions = reads.decision_applicability(p.project, key(0), std::nullopt);
  auto evidence = reads.evidence_currency(p.project, key(0), std::nullopt, std::nullopt);
  check(work);
  check(graph);
  check(decisions);
  check(evidence);
  state.counters["dependencies"] = static_cast<double>(graph->items.size());
  state.counters["decisions"] = static_cast<double>(decisions->size());
  state.counters["evidence"] = static_cast<double>(evidence->size());
  for (auto _ : state) {
    auto r = context::assessment::start_dependency_resolution(p.project, *work, std::nullopt, *graph, {});
    context::assessment::merge_decision_applicability(r, *decisions);
    check(context::assessment::assess_evidence(r, *evidence, std::nullopt));
    context::assessment::finish_dependency_resolution(r);
    benchmark::DoNotOptimize(r.source_revisions.size());
  }
}
BENCHMARK(BM_ResolutionBeyondReads)->Unit(benchmark::kMillisecond);

// The secret screening of the 1,000 evidence summaries, the part of the above that screens.
void BM_EvidenceSummaryScreening(benchmark::State& state) {
  Project& p = project();
  context::assessment::StoreDependencyReads reads(p.snapshot->snapshot_store);
  auto evidence = reads.evidence_currency(p.project, key(0), std::nullopt, std::nullopt);
  check(evidence);
  for (auto _ : state)
    for (const auto& e : *evidence) {
      auto excerpt =
          core::secrets::redact_excerpt(e.evidence.summary, context::assessment::kEvidenceSummaryLimit);
      check(excerpt);
      benchmark::DoNotOptimize(excerpt->size());
    }
}
BENCHMARK(BM_EvidenceSummaryScreening)->Unit(benchmark::kMillisecond);

void BM_AssessCompleteness(benchmark::State& state) {
  using namespace context;
  const std::string project_id = id(8, 0);
  reads::ProjectRecord project{project_id, "proj", "Project", "/p", std::nullopt, 7};
  values::SourceRecord source{kSource,
                              project_id,
                              "ledger",
                              "primary",
                              "work.md",
                              "markdown",
                              "a",
                              1,
                              "sha256:00",
                              core::SourceFreshness::Fresh,
                              core::Json::object()};
  std::vector<values::SourceRecord> sources{source};
  reads::SourcedWorkItem work;
  work.item.meta.external_key = key(0);
  work.item.acceptance = {"done"};
  work.item.next_action = "go";
  work.item.status = core::WorkStatus::InProgress;
  work.source = source;
  work.project_revision = 7;
  assessment::DependencyResolution deps;
  deps.project_id = project_id;
  deps.project_revision = 7;
  deps.work_item_key = key(0);
  for (int i = 1; i <= kItems; ++i) {
    assessment::DependencyView v;
    v.meta.id = id(1, i);
    v.meta.external_key = key(i);
    v.meta.source_ref.source_id = kSource;
    v.status = i % 3 ? core::WorkStatus::Ready : core::WorkStatus::Unknown;
    v.next_action = "go";
    deps.unresolved_dependencies.push_back(v);
  }
  assessment::SourceRefreshReport refresh{project_id, 7, 0, {}, true};
  const std::optional<std::string> branch;
  const std::string work_key = key(0);
  for (auto _ : state) {
    auto a = assessment::assess_completeness(
        {project, branch, work_key, sources, &work, nullptr, &deps, &refresh});
    check(a);
    benchmark::DoNotOptimize(a->issues.size());
  }
}
BENCHMARK(BM_AssessCompleteness)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
