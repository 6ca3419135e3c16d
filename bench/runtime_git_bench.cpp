// Cost of binding a Git ref for a work branch (observe_git_ref: the top-level
// query, two commit queries around the name query, all through the runner that
// strips the repository variables and bounds each run) next to the same four
// `git rev-parse` runs started bare. The target: within 1.2x of the bare runs,
// which is to say the observation adds nothing but the processes it needs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledger_project.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/branch/git_observation.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::die;

// A repository with one commit on "main".
struct Repository {
  platform::PrivateTempDir dir;
  std::filesystem::path root;

  Repository() {
    auto made = platform::PrivateTempDir::create("kiv-bench-git-");
    check(made, "temporary folder");
    dir = std::move(*made);
    root = std::filesystem::canonical(dir.path());
    std::ofstream(root / "a.txt") << "one\n";
    git({"init", "-q", "-b", "main"});
    git({"add", "a.txt"});
    git({"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "-m", "first"});
  }
  void git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git", "-C", root.native()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = platform::run_captured(argv, {});
    check(run, "git");
    if (!run->status.success()) die("git " + args.front() + ": " + run->stderr_bytes);
  }
};

const Repository& repository() {
  static const Repository repo;
  return repo;
}

void BM_ObserveGitRef(benchmark::State& state) {
  const Repository& repo = repository();
  for (auto _ : state) {
    auto bound = runtime::branch::observe_git_ref(repo.root, "HEAD");
    check(bound, "observe");
    benchmark::DoNotOptimize(bound->commit_sha);
  }
}
BENCHMARK(BM_ObserveGitRef)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourBareRevParseRuns(benchmark::State& state) {
  const Repository& repo = repository();
  const std::vector<std::vector<std::string>> queries = {
      {"rev-parse", "--show-toplevel"},
      {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"},
      {"rev-parse", "--symbolic-full-name", "--verify", "--end-of-options", "HEAD"},
      {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"},
  };
  for (auto _ : state) {
    for (const auto& query : queries) {
      std::vector<std::string> argv{"git", "-C", repo.root.native()};
      argv.insert(argv.end(), query.begin(), query.end());
      auto run = platform::run_captured(argv, {});
      check(run, "git");
      benchmark::DoNotOptimize(run->stdout_bytes);
    }
  }
}
BENCHMARK(BM_FourBareRevParseRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
