// Reading large records from JSON text, each read (1) in one pass straight from the text, (2) only parsed
// into a JSON value, and (3) parsed and then read from that value, the way text was read before the
// one-pass reader. The one-pass read should cost no more than the parse alone. The records:
// - a receipt of about 6.5 MiB and one of about 10 MiB: work items with their source references, lists and a
//   free preview value;
// - a batch-like receipt of about 64 MiB: file plans with their before and after texts, the outcomes as
//   free values, and the request's tagged change, a ledger change of tagged operations, which the one-pass
//   reader holds as it stands (every operation under it is read from held content).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ulid.hpp"

namespace kiv::core {

// Fills large receipts in memory, writes them out as pretty JSON text and times three ways of
// reading that text back. The structs are plain aggregates, and the layouts in the codec namespace
// name the members that are read and written and the tags that select a variant's alternative.
// Each text is built once, on first use, and kept for the whole run, so the three routes at one
// size read the same bytes. Every benchmark ends in one shared loop, which stops the program on a
// failed read and counts throughput in bytes of text.
struct BenchReceipt {
  std::string plan_id;  // ULID
  uint64_t project_revision = 0;
  std::string phase;
  std::vector<WorkItem> items;
  Json preview;
  std::vector<uint64_t> applied_files;
};

// Declared ahead because LedgerChange holds a vector of operations while the operation's own
// variant needs its alternatives complete. A vector member may name an incomplete type as long as
// the type is complete before the vector is used, so LedgerOperation has to be defined before
// BatchChange puts a LedgerChange in a variant.
struct LedgerOperation;

namespace bench_batch {
struct FieldsOperation {
  std::string target;  // ULID
  std::map<std::string, Json> fields;
};
struct ImportOperation {
  std::string external_key;
  std::string title;
  std::map<std::string, Json> fields;
  WorkStatus duplicate = WorkStatus::Draft;
};
struct ArchiveOperation {
  std::string target;  // ULID
  bool archived = false;
};
struct LedgerChange {
  std::string source_id;  // ULID
  std::string source_fingerprint;
  std::vector<LedgerOperation> operations;
};
struct RelatedChange {
  std::vector<std::string> notes;
};
struct FilePlan {
  std::string path;
  std::string before_fingerprint;
  std::string after_fingerprint;
  std::string before_text;
  std::string after_text;
};
}  // namespace bench_batch

struct LedgerOperation {
  // The order of the alternatives matters: the layout below lists the tag names "fields", "import"
  // and "archive" in this same order, and nothing else ties a name to its type. Reorder both
  // together.
  std::variant<bench_batch::FieldsOperation, bench_batch::ImportOperation, bench_batch::ArchiveOperation>
      value;
};
struct BatchChange {
  std::variant<bench_batch::LedgerChange, bench_batch::RelatedChange> value;
};
struct BatchRequest {
  uint32_t version = 1;
  std::string request_key;
  BatchChange change;
};
struct BatchReceipt {
  std::string plan_id;  // ULID
  uint64_t project_revision = 0;
  std::string phase;
  BatchRequest request;
  std::vector<bench_batch::FilePlan> files;
  std::vector<Json> outcomes;
  std::vector<uint64_t> applied_files;
};

namespace codec {
KIV_RECORD(BenchReceipt);
// Members marked AsUlid are strings in the struct but are treated as ULIDs by the codec, so the
// builders must fill them with real ULIDs.
KIV_RECORD_LAYOUT(BenchReceipt,
                  .fields = {field<&R::plan_id, AsUlid>(), field<&R::project_revision>(), field<&R::phase>(),
                             field<&R::items>(), field<&R::preview>(), field<&R::applied_files>()});

KIV_RECORD(bench_batch::FieldsOperation);
KIV_RECORD_LAYOUT(bench_batch::FieldsOperation, .fields = {field<&R::target, AsUlid>(), field<&R::fields>()});
KIV_RECORD(bench_batch::ImportOperation);
KIV_RECORD_LAYOUT(bench_batch::ImportOperation, .fields = {field<&R::external_key>(), field<&R::title>(),
                                                           field<&R::fields>(), field<&R::duplicate>()});
KIV_RECORD(bench_batch::ArchiveOperation);
KIV_RECORD_LAYOUT(bench_batch::ArchiveOperation,
                  .fields = {field<&R::target, AsUlid>(), field<&R::archived>()});
KIV_TAGGED(LedgerOperation);
// One name for each alternative, in the order of the variant. An ArchiveOperation, the third
// alternative, goes with "archive".
KIV_TAGGED_LAYOUT(LedgerOperation, .tag = "operation", .variants = {"fields", "import", "archive"});
KIV_RECORD(bench_batch::LedgerChange);
KIV_RECORD_LAYOUT(bench_batch::LedgerChange,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::source_fingerprint>(),
                             field<&R::operations>()});
KIV_RECORD(bench_batch::RelatedChange);
KIV_RECORD_LAYOUT(bench_batch::RelatedChange, .fields = {field<&R::notes>()});
KIV_TAGGED(BatchChange);
// A LedgerChange goes with "ledger" here, and each operation inside it carries a tag of its own
// under "operation", so the batch text has tagged values nested in a tagged value.
KIV_TAGGED_LAYOUT(BatchChange, .tag = "kind", .variants = {"ledger", "related"});
KIV_RECORD(BatchRequest);
KIV_RECORD_LAYOUT(BatchRequest,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::change>()});
KIV_RECORD(bench_batch::FilePlan);
KIV_RECORD_LAYOUT(bench_batch::FilePlan, .fields = {field<&R::path>(), field<&R::before_fingerprint>(),
                                                    field<&R::after_fingerprint>(), field<&R::before_text>(),
                                                    field<&R::after_text>()});
KIV_RECORD(BatchReceipt);
KIV_RECORD_LAYOUT(BatchReceipt, .fields = {field<&R::plan_id, AsUlid>(), field<&R::project_revision>(),
                                           field<&R::phase>(), field<&R::request>(), field<&R::files>(),
                                           field<&R::outcomes>(), field<&R::applied_files>()});
}  // namespace codec

}  // namespace kiv::core

namespace {

using namespace kiv;

// A receipt of `items` work items: about 1.3 KiB of pretty text each.
std::string receipt_text(int items) {
  // Filled by position, in the order of the struct's members: the three empty braces are the
  // items, the preview and the applied files. A member added in the middle of BenchReceipt shifts
  // these values.
  core::BenchReceipt receipt{core::ulid::generate(1700000000000), 42, "prepared", {}, {}, {}};
  core::Json preview = core::Json::object();
  for (int i = 0; i < items; ++i) {
    core::WorkItem w;
    // Each item passes a different number, starting one above the receipt's own: item 0 gets
    // 1700000000001 and item 5 gets 1700000000006.
    w.meta.id = core::ulid::generate(1700000000001 + i);
    w.meta.external_key = "W" + std::to_string(i);
    w.meta.revision = 3;
    w.meta.source_ref = {core::ulid::generate(1600000000000),
                         "work/ledger.md",
                         7,
                         "sha256:0c1f3a9b2e7d4c6a8f5e1b3d9c7a2e4f6b8d0a1c3e5f7b9d2a4c6e8f0b1d3a5c",
                         "#w" + std::to_string(i),
                         static_cast<uint64_t>(i * 10),
                         static_cast<uint64_t>(i * 10 + 9),
                         "sha256:aa"};
    w.title = "Make the reader report the first fault in text order, item " + std::to_string(i);
    w.owner = "agent";
    w.required = true;
    w.raw_status = "Ready";
    w.status = core::WorkStatus::Ready;
    w.priority = "P1";
    w.score = i;
    // The quotes and the line break must be escaped in JSON, so every item gives the readers a
    // string that they have to unescape and cannot take over byte for byte.
    w.summary =
        "A summary that runs to a few dozen words, as summaries do, with \"quotes\" and a\nline break.";
    w.next_action = "read the receipt";
    w.acceptance = {"reads in one pass", "reports line and column", "keeps the tree path"};
    w.tags = {"codec", "reader"};
    w.paths = {"libs/core/codec/record.cpp", "libs/core/json/text_reader.cpp"};
    receipt.items.push_back(std::move(w));
    // The preview gains one member per item, so 5000 items make an object of 5000 small objects.
    // It has no record type, which leaves even the one-pass read with a JSON value to build.
    preview["item" + std::to_string(i)] = core::Json{{"before", i}, {"after", i + 1}, {"note", "changed"}};
    receipt.applied_files.push_back(static_cast<uint64_t>(i));
  }
  receipt.preview = std::move(preview);
  return core::codec::to_pretty_text(receipt);
}

// A batch-like receipt of about 64 MiB: 176 file plans of two 128 KiB texts each (44 MiB), 60,000 tagged
// ledger operations with their field values and an outcome per operation (about 20 MiB).
std::string batch_receipt_text() {
  using namespace core::bench_batch;
  constexpr int kFiles = 176;
  constexpr int kOperations = 60000;
  // The quotes and the tab become escapes in the JSON text, and the accent takes two bytes in
  // UTF-8, so the long texts are not plain ASCII runs. Whole lines are added until the body
  // reaches 128 KiB, which leaves it less than one line over.
  const std::string line =
      "- [ ] A work item of the ledger, with \"quotes\", a tab\t and an accent: \u00e9.\n";
  std::string body;
  while (body.size() < 128 * 1024) body += line;
  LedgerChange ledger{core::ulid::generate(1600000000000), "sha256:" + std::string(64, 'c'), {}};
  // By position again: the request, the files, the outcomes and the applied files start empty and
  // are filled below.
  core::BatchReceipt receipt{core::ulid::generate(1700000000000), 42, "prepared", {}, {}, {}, {}};
  for (int i = 0; i < kOperations; ++i) {
    const std::string n = std::to_string(i);
    // The kinds take turns, so 60,000 operations give 20,000 of each and the tag changes from
    // every operation to the next.
    switch (i % 3) {
      case 0:
        // The field values mix a string, a number and a list. Operation 3, for example, gets
        // priority 3 and operation 6 gets priority 1.
        ledger.operations.push_back({FieldsOperation{
            core::ulid::generate(1700000000001 + i),
            {{"status", "ready"}, {"priority", i % 5}, {"tags", core::Json::array({"codec", "batch"})}}}});
        break;
      case 1:
        ledger.operations.push_back({ImportOperation{"EXT-" + n,
                                                     "Imported work item " + n,
                                                     {{"owner", "agent"}, {"estimate", 1.5}},
                                                     core::WorkStatus::Ready}});
        break;
      default:
        ledger.operations.push_back({ArchiveOperation{core::ulid::generate(1700000000001 + i), true}});
    }
    // Outcomes are free JSON values, one per operation and with its index, so they stay in step
    // with the operations only while both are added in the same round.
    receipt.outcomes.push_back(core::Json{{"operation", i}, {"outcome", "applied"}, {"revision", i + 1}});
  }
  // The ledger is moved, as it holds all the operations and is not used again. Its type selects
  // the first alternative of BatchChange, the one tagged "ledger".
  receipt.request = core::BatchRequest{1, "batch-request-key", core::BatchChange{std::move(ledger)}};
  for (int i = 0; i < kFiles; ++i) {
    // The two texts of a plan differ only in the last line, and every plan holds its own copies of
    // the body. The fingerprints have the length of a digest but are not computed from the texts.
    receipt.files.push_back(FilePlan{"work/ledger-" + std::to_string(i) + ".md",
                                     "sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'b'), body,
                                     body + "- [x] one more\n"});
    receipt.applied_files.push_back(static_cast<uint64_t>(i));
  }
  return core::codec::to_pretty_text(receipt);
}

// A function-local static is built on the first call and lives until the program ends. The library
// may call a benchmark function several times to settle its iteration count, and the text is not
// rebuilt for that. The returned reference stays valid throughout.
const std::string& receipt_6mib() {
  static const std::string t = receipt_text(5000);
  return t;
}
const std::string& receipt_10mib() {
  static const std::string t = receipt_text(7700);
  return t;
}
// Building this text needs the whole receipt in memory beside its JSON form, so it waits until a
// batch benchmark first asks for it.
const std::string& batch_receipt_64mib() {
  static const std::string t = batch_receipt_text();
  return t;
}

// Runs `read` on the text each round; it gives something that tells whether it read.
template <class Read>
void read_each_round(benchmark::State& state, const std::string& text, Read read) {
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  for (auto _ : state) {
    // The result is local to the round, so freeing the record or the value is timed along with the
    // read.
    auto r = read(text);
    // A failed read would end early and look fast, so it stops the whole run and leaves no time to
    // report.
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  // All routes count the bytes of the text, whatever they build from it, so their rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class R>
void read_text_one_pass(benchmark::State& state, const std::string& text) {
  read_each_round(state, text, [](const std::string& t) { return core::codec::read_text<R>(t); });
}

void parse_only(benchmark::State& state, const std::string& text) {
  // Repeated keys are refused here just as in parse_then_read. With the same parse options in
  // both, the gap between the two times is the cost of reading the record from the value.
  read_each_round(state, text, [](const std::string& t) {
    return core::json::parse(t, {.duplicates = core::json::DuplicateKeys::Refuse});
  });
}

template <class R>
void parse_then_read(benchmark::State& state, const std::string& text) {
  // The return type is spelled out so that a parse error handed on by KIV_TRY_ASSIGN and the
  // result of the final read leave the lambda as one type.
  read_each_round(state, text, [](const std::string& t) -> core::Result<R> {
    KIV_TRY_ASSIGN(core::Json v, core::json::parse(t, {.duplicates = core::json::DuplicateKeys::Refuse}));
    // The value is given up to the read, since nothing here needs it afterwards.
    return core::codec::read<R>(std::move(v));
  });
}

// The text is an argument to the shared loop, so building it on the first call falls before the
// timed rounds.
void BM_ReadTextOnePass(benchmark::State& state) {
  read_text_one_pass<core::BenchReceipt>(state, receipt_6mib());
}
BENCHMARK(BM_ReadTextOnePass)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  parse_only(state, receipt_6mib());
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_ParseThenRead(benchmark::State& state) {
  parse_then_read<core::BenchReceipt>(state, receipt_6mib());
}
BENCHMARK(BM_ParseThenRead)->Unit(benchmark::kMillisecond);

// The same record type as the smaller receipt with 7700 items in place of 5000, so a rate that
// drops between the two sizes points to a cost that grows faster than the text.
void BM_Receipt10MiB_ReadTextOnePass(benchmark::State& state) {
  read_text_one_pass<core::BenchReceipt>(state, receipt_10mib());
}
BENCHMARK(BM_Receipt10MiB_ReadTextOnePass)->Unit(benchmark::kMillisecond);

void BM_Receipt10MiB_ParseOnly(benchmark::State& state) {
  parse_only(state, receipt_10mib());
}
BENCHMARK(BM_Receipt10MiB_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_Receipt10MiB_ParseThenRead(benchmark::State& state) {
  parse_then_read<core::BenchReceipt>(state, receipt_10mib());
}
BENCHMARK(BM_Receipt10MiB_ParseThenRead)->Unit(benchmark::kMillisecond);

// The record type has to match the builder: this text holds a BatchReceipt, and reading it as a
// BenchReceipt would fail and stop the run.
void BM_BatchReceipt64MiB_ReadTextOnePass(benchmark::State& state) {
  read_text_one_pass<core::BatchReceipt>(state, batch_receipt_64mib());
}
BENCHMARK(BM_BatchReceipt64MiB_ReadTextOnePass)->Unit(benchmark::kMillisecond);

void BM_BatchReceipt64MiB_ParseOnly(benchmark::State& state) {
  parse_only(state, batch_receipt_64mib());
}
BENCHMARK(BM_BatchReceipt64MiB_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_BatchReceipt64MiB_ParseThenRead(benchmark::State& state) {
  parse_then_read<core::BatchReceipt>(state, batch_receipt_64mib());
}
BENCHMARK(BM_BatchReceipt64MiB_ParseThenRead)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered by the macros above. The usual
// --benchmark_filter option limits a run to one size or route, and texts that are not asked for
// are then not built.
BENCHMARK_MAIN();
