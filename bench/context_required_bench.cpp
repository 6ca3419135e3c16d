// How the required part of a work item's context grows with the decisions a
// project registers. For 1, 15 and 100 decision documents in a decisions
// folder, none of which names the work item, one work item's context is
// compiled with a budget of 100,000 tokens and the tokens of its required
// part are printed beside the whole rendering's, for two kinds of decision
// document: accepted decisions that declare no applicability (each is an
// unresolved decision of the completeness assessment) and documents whose
// status the adapter does not read (the "## Status" section layout).
//
//   context_required_bench
//
// The required part should stay near the same size for every count: it grows
// with what the work item cites, while the other sources and their changes
// are summed up in one line each, and decisions of one unresolved kind in one
// issue line. The default budget of `work prepare` is 5,000 tokens.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/compile/compile_context.hpp"
#include "context/token_budget.hpp"
#include "ledger_project.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using kiv::bench::die;

enum class DecisionForm { AcceptedUndeclared, StatusSection };

std::string decision_document(DecisionForm form, int i) {
  if (form == DecisionForm::AcceptedUndeclared)
    return fmt::format("---\nid: ADR-{:03}\nstatus: accepted\n---\n# Use option {}\n\nWe use option {}.\n", i,
                       i, i);
  return fmt::format(
      "# {}. Use option {}\n\n## Status\n\nAccepted\n\n## Context\n\nWe need to decide thing {}.\n\n## "
      "Decision\n\nWe use option {}.\n\n## Consequences\n\nThings follow.\n",
      i, i, i, i);
}

struct Sizes {
  uint64_t required = 0;
  uint64_t rendered = 0;
  bool complete = false;
};

Sizes measure(DecisionForm form, int decisions) {
  auto dir = kiv::platform::PrivateTempDir::create("kiv-required-bench-");
  if (!dir) die("cannot create a folder");
  const fs::path root = fs::canonical(dir->path());
  write(root / "work.yaml",
        "goals:\n  G-1: {title: Ship orders, status: active, summary: Ship the order service}\nwork_items:\n"
        "  W-1: {title: Add validation, status: ready, goals: [G-1], acceptance: [Invalid orders are "
        "rejected], next_action: Add a schema check}\n");
  for (int i = 1; i <= decisions; ++i)
    write(root / fmt::format("docs/adr/{:04}-decision.md", i), decision_document(form, i));
  write(root / ".kiv/project.toml",
        "[project]\nname = \"bench\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
        "\"ledger\"\nrole = "
        "\"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n[[sources]]\ndomain = "
        "\"decisions\"\nrole = \"supporting\"\npath = \"docs/adr\"\nadapter = \"markdown-directory-v1\"\n");
  const fs::path db = root / ".kiv/state.db";
  if (!kiv::store::opening::open_for_migration(db)) die("cannot create the store");
  auto store = kiv::store::opening::open_for_write(db);
  if (!store) die(store.error().display());
  auto request = kiv::context::request::default_context_request();
  request.work_item_key = "W-1";
  request.token_budget = kiv::context::kMaxTokenBudget;
  auto compiled = kiv::context::compile::compile_context(*store, root, request);
  if (!compiled) die(compiled.error().display());
  if (!compiled->work_context) die("no work context");
  return {compiled->work_context->required_tokens, compiled->work_context->token_estimate,
          compiled->completeness.complete};
}

}  // namespace

int main() {
  std::printf("%-22s %9s %15s %15s %9s\n", "decision documents", "count", "required tokens",
              "rendered tokens", "complete");
  for (DecisionForm form : {DecisionForm::AcceptedUndeclared, DecisionForm::StatusSection}) {
    for (int count : {1, 15, 100}) {
      const Sizes sizes = measure(form, count);
      std::printf("%-22s %9d %15llu %15llu %9s\n",
                  form == DecisionForm::AcceptedUndeclared ? "accepted, undeclared" : "status section", count,
                  static_cast<unsigned long long>(sizes.required),
                  static_cast<unsigned long long>(sizes.rendered), sizes.complete ? "yes" : "no");
    }
  }
  std::printf("default work prepare budget: %llu tokens\n",
              static_cast<unsigned long long>(kiv::context::kDefaultTokenBudget));
  return 0;
}
