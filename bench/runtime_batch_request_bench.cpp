// The road a 64 MiB batch request file takes (100,000 imports): the capped
// exact read with its credential screen, then the text reader of the request,
// beside a bare parse of the same bytes, in the same run. The road should stay
// within twice the bare parse; the read and the screen are also timed apart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/batch/batch_records.hpp"
#include "source/access/exact_read.hpp"

namespace kiv {
namespace {

constexpr uint64_t kCap = 67108864;
constexpr int kImports = 100000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct RequestFile {
  platform::PrivateTempDir dir;
  std::filesystem::path path;
  std::string bytes;
  RequestFile() {
    auto made = platform::PrivateTempDir::create("kiv-batch-request-bench");
    if (!made) die(made.error().display());
    dir = std::move(*made);
    path = dir.path() / "batch.json";
    // Each import carries a summary sized so that the whole request sits just under the cap.
    const std::string summary(520, 'a');
    bytes =
        R"({"version":1,"request_key":"bench","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
        R"("reason":"Import","change":{"kind":"ledger","source_id":"01HZX3V8K9Q2M4N6P7R8S9T0S1",)"
        R"("source_fingerprint":"sha256:0","operations":[)";
    for (int i = 0; i < kImports; ++i) {
      if (i > 0) bytes += ',';
      bytes +=
          fmt::format(R"({{"operation":"import","external_key":"W-{}","title":"Item {}","duplicate":"fail",)"
                      R"("fields":{{"status":"ready","summary":"{}"}}}})",
                      i, i, summary);
    }
    bytes += "]}}";
    if (bytes.size() > kCap) die(fmt::format("request is {} bytes, over the cap", bytes.size()));
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

RequestFile& request_file() {
  static RequestFile file;
  return file;
}

void BM_Road(benchmark::State& state) {
  RequestFile& file = request_file();
  for (auto _ : state) {
    auto bytes = source::access::read_input_file(file.path, kCap, file.dir.path() / ".kiv" / "state.db");
    if (!bytes) die(bytes.error().display());
    auto request = core::codec::read_text<runtime::batch::BatchRequest>(*bytes);
    if (!request) die(request.error().display());
    benchmark::DoNotOptimize(request);
  }
  state.counters["bytes"] = static_cast<double>(file.bytes.size());
}
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond);

void BM_BareParse(benchmark::State& state) {
  RequestFile& file = request_file();
  for (auto _ : state) {
    auto value = core::json::parse(file.bytes);
    if (!value) die(value.error().display());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ReadAndScreen(benchmark::State& state) {
  RequestFile& file = request_file();
  for (auto _ : state) {
    auto bytes = source::access::read_input_file(file.path, kCap, file.dir.path() / ".kiv" / "state.db");
    if (!bytes) die(bytes.error().display());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadAndScreen)->Unit(benchmark::kMillisecond);

void BM_ScreenOnly(benchmark::State& state) {
  RequestFile& file = request_file();
  for (auto _ : state) benchmark::DoNotOptimize(core::secrets::scan_source_text(file.bytes, "batch.json"));
}
BENCHMARK(BM_ScreenOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
