/*
 * Runs two Git commands in the project root and packs their trimmed outputs into one JSON object.
 * Each run stands alone, so one can fail and give null while the other still reports its text.
 */
#include "runtime/onboarding/git_facts.hpp"

#include "core/args/value_readers.hpp"
#include "core/text.hpp"

namespace kiv::runtime::onboarding {
namespace {

// Empty text stays "" and only a missing value becomes null, so a clean tree differs from a failed
// status run.
core::Json text_or_null(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

std::optional<std::string> run_git(const std::filesystem::path& root, const std::array<std::string, 3>& args,
                                   const source::locator::GitOptions& options) {
  auto out = source::locator::run_git(root, {args.begin(), args.end()}, options);
  // Output past the cap was cut short: what was seen is not the whole fact.
  if (!out || out->size() > options.output_cap) return std::nullopt;
  // Trimming also takes the leading space of the first status line: " M a.md" becomes "M a.md".
  return std::string(core::text::trim(core::args::lossy_text(*out)));
}

core::Json git_facts(const std::filesystem::path& root, const source::locator::GitOptions& options) {
  const auto head = onboarding::run_git(root, {"rev-parse", "--verify", "HEAD"}, options);
  const auto changes =
      onboarding::run_git(root, {"status", "--porcelain=v1", "--untracked-files=no"}, options);
  return core::Json{{"head", text_or_null(head)},
                    {"meaning", kGitFactsMeaning},
                    {"tracked_changes", text_or_null(changes)}};
}

}  // namespace kiv::runtime::onboarding
