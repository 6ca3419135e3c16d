// Speed of source access, the work every command does before touching a source:
// loading and validating a 20-source manifest (split into its stages: exact
// capped read, secret screen of the text, TOML to JSON, record reading,
// validation), fingerprinting a 4 MiB ledger, and an inventory of 10,000 files
// of 4 KiB against `find -print0 | xargs -0 sha256sum` over the same tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/toml/document.hpp"
#include "platform/temp_dir.hpp"
#include "source/access/exact_read.hpp"
#include "source/inventory/file_inventory.hpp"
#include "source/manifest/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

// A project whose manifest registers 20 sources of every adapter, ledgers with mappings.
struct ManifestProject {
  platform::PrivateTempDir dir;
  fs::path root;
  fs::path file;
  std::string text;
  // Builds the project in one go: the manifest text is put together in memory, then written to
  // disk, and `text` keeps the same content so that later stages can run without file access. Of
  // the project's files only the manifest is created. The documents it names under `docs/` do not
  // exist, so these benchmarks measure the manifest alone.
  ManifestProject() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-manifest-"));
    root = fs::canonical(dir.path());
    text = "[project]\nname = \"bench project\"\nexternal_key = \"bench\"\n\n";
    const char* adapters[] = {"markdown-heading-v1", "markdown-rules-v1", "yaml-ledger-v1",
                              "markdown-ledger-v1", "markdown-directory-v1"};
    const char* domains[] = {"goal", "rules", "ledger", "ledger", "decisions"};
    for (int i = 0; i < 20; ++i) {
      // The five adapters repeat in order, so source 7 has k = 2 and is a YAML ledger at
      // `docs/ledger/source-07.md`. Sources 0 to 4 are primary, which gives each adapter one
      // primary source and three supporting ones.
      const int k = i % 5;
      text += fmt::format(
          "[[sources]]\ndomain = \"{}\"\nrole = \"{}\"\npath = \"docs/{}/source-{:02}.md\"\n"
          "adapter = \"{}\"\n",
          domains[k], i < 5 ? "primary" : "supporting", domains[k], i, adapters[k]);
      // The option tables must follow the plain keys of their source, because in TOML a key after
      // a table header belongs to that table. Eight of the 20 sources get these two maps.
      if (k == 2 || k == 3)
        text +=
            "[sources.options.field_map]\ntitle = \"Name\"\nowner = \"Assignee\"\n"
            "[sources.options.status_map]\nDone = \"completed\"\n\"In Progress\" = \"in_progress\"\n";
      if (k == 0) text += "[sources.options]\nkey_prefix = \"goal\"\nstatus = \"planned\"\n";
      text += "\n";
    }
    fs::create_directories(root / ".kiv");
    file = root / ".kiv" / "project.toml";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a benchmark loads it.
    std::ofstream(file) << text;
  }
};

// Built on the first call and shared by the manifest benchmarks, which call it before their loops
// so that the setup is not timed.
ManifestProject& manifest_project() {
  static ManifestProject p;
  return p;
}

void BM_ManifestLoad(benchmark::State& state) {
  auto& p = manifest_project();
  for (auto _ : state) benchmark::DoNotOptimize(source::manifest::load_manifest(p.root));
}
BENCHMARK(BM_ManifestLoad)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage1ExactRead(benchmark::State& state) {
  auto& p = manifest_project();
  // The manifest is a few KiB, far below the 65536 given as the cap.
  for (auto _ : state) benchmark::DoNotOptimize(source::access::read_project_file(p.file, 65536));
}
BENCHMARK(BM_ManifestStage1ExactRead)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage2ScreenText(benchmark::State& state) {
  auto& p = manifest_project();
  for (auto _ : state) benchmark::DoNotOptimize(core::secrets::reject_secret_str(p.text));
}
BENCHMARK(BM_ManifestStage2ScreenText)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage3TomlToJson(benchmark::State& state) {
  auto& p = manifest_project();
  for (auto _ : state) benchmark::DoNotOptimize(core::toml::parse_document(p.text));
}
BENCHMARK(BM_ManifestStage3TomlToJson)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage4ScreenValue(benchmark::State& state) {
  auto& p = manifest_project();
  // Parsed once before the loop, so that stage 3's work is not counted again here.
  const core::Json value = *core::toml::parse_document(p.text);
  for (auto _ : state) benchmark::DoNotOptimize(core::secrets::reject_secret_value(value));
}
BENCHMARK(BM_ManifestStage4ScreenValue)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage5ReadRecords(benchmark::State& state) {
  auto& p = manifest_project();
  const core::Json value = *core::toml::parse_document(p.text);
  for (auto _ : state) benchmark::DoNotOptimize(core::codec::read<source::manifest::Manifest>(value));
}
BENCHMARK(BM_ManifestStage5ReadRecords)->Unit(benchmark::kMicrosecond);

void BM_ManifestStage6Validate(benchmark::State& state) {
  auto& p = manifest_project();
  // Both earlier stages run once, untimed. The loop then validates the same manifest each time.
  const auto manifest = *core::codec::read<source::manifest::Manifest>(*core::toml::parse_document(p.text));
  for (auto _ : state) benchmark::DoNotOptimize(source::manifest::validate_manifest(manifest));
}
BENCHMARK(BM_ManifestStage6Validate)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint4MiB(benchmark::State& state) {
  // One repeated byte is enough, since the work of SHA-256 depends on the length of its input and
  // not on its content.
  const std::string ledger(4 * 1024 * 1024, 'l');
  for (auto _ : state) benchmark::DoNotOptimize(core::hash::sha256_fingerprint(ledger));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ledger.size()));
}
BENCHMARK(BM_Fingerprint4MiB)->Unit(benchmark::kMillisecond);

// 10,000 files of 4 KiB in 100 folders of 100, written once.
struct InventoryTree {
  platform::PrivateTempDir dir;
  fs::path root;
  InventoryTree() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-inventory-"));
    root = fs::canonical(dir.path());
    std::string content(4096, 'x');
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = root / "tree" / fmt::format("d{:03}", d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        // Overwrites the first 16 bytes in place, so the size stays 4096 while each file gets its
        // own content and hash: folder 3, file 7 starts with `0000000300000007`.
        content.replace(0, 16, fmt::format("{:08}{:08}", d, f));
        std::ofstream(folder / fmt::format("f{:03}.txt", f), std::ios::binary) << content;
      }
    }
  }
};

// Both inventory benchmarks use this one tree, so they compare work on the same files. Whichever
// runs first pays for writing it, outside its timed loop.
InventoryTree& inventory_tree() {
  static InventoryTree t;
  return t;
}

void BM_Inventory10kFiles(benchmark::State& state) {
  auto& t = inventory_tree();
  for (auto _ : state) {
    auto inv = source::inventory::build_inventory(t.root, {"tree"}, {});
    // The count is checked as well as the result, so that an inventory that missed files is
    // reported as an error and not as a good time.
    if (!inv || inv->files.size() != 10000) state.SkipWithError("inventory failed");
    benchmark::DoNotOptimize(inv);
  }
}
BENCHMARK(BM_Inventory10kFiles)->Unit(benchmark::kMillisecond);

void BM_FindXargsSha256sum10kFiles(benchmark::State& state) {
  auto& t = inventory_tree();
  // NUL separators keep file names whole between `find` and `xargs`, which starts as many
  // `sha256sum` runs as the length limit of a command line requires.
  const std::string command =
      fmt::format("cd '{}' && find tree -type f -print0 | xargs -0 sha256sum > /dev/null", t.root.native());
  for (auto _ : state) {
    // Each iteration also pays for starting the shell and its processes. The hashing happens in
    // child processes, so wall time is the figure to compare with the inventory.
    if (std::system(command.c_str()) != 0) state.SkipWithError("find | xargs sha256sum failed");
  }
}
BENCHMARK(BM_FindXargsSha256sum10kFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
