/*
 * Observes Git refs and merge evidence for branch operations by running git as a child process or
 * by hashing a report file. Every git call is built by run_git and run by execute_git; git_query
 * and git_succeeds then read the output or just the exit code. A ref becomes a binding through
 * several such queries, and a Git merge check combines three bindings with an ancestry and a
 * clean-tree check. The results carry observation times, so two observations are compared with
 * same_merge_observation, which leaves the times out.
 */
#include "runtime/branch/git_observation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/git.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::branch {
namespace {

namespace fs = std::filesystem;
using store::branch::BranchMergeObservation;

// Uses the store's own canonical form for source roots, so that paths from git and from the caller
// are compared in one spelling.
core::Result<fs::path> canonical_path(const fs::path& path) {
  KIV_TRY_ASSIGN(std::string text, store::sources::canonical_root(path));
  return fs::path(text);
}

// Containment both ways means the same directory: /p/sub lies within /p, but /p does not lie
// within /p/sub.
bool same_repository_root(const fs::path& a, const fs::path& b) {
  return source::manifest::is_within(a, b) && source::manifest::is_within(b, a);
}

// One rev-parse whose output is a single value.
core::Result<std::string> git_query(const fs::path& root, const std::vector<std::string>& args,
                                    const GitRunner& runner) {
  KIV_TRY_ASSIGN(platform::CapturedRun run, execute_git(run_git(root, args, runner)));
  // A nonzero exit is blamed on the input, with git's stderr as the explanation; failing to run
  // git, or a timeout, has already returned its own error above.
  if (!run.status.success())
    return core::fail(core::Error::invalid_input(fmt::format(
        "cannot resolve local Git binding: {}", core::text::trim(core::text::lossy_utf8(run.stderr_bytes)))));
  std::string& out = run.stdout_bytes;
  // Exactly 65536 bytes still pass. The capture allows one more, so an output of 65537 bytes is
  // caught by its size even if nothing overflowed.
  if (run.stdout_overflow || out.size() > kGitOutputCap)
    return core::fail(core::Error::invalid_input("Git reference output exceeds 64 KiB"));
  if (!core::text::is_valid_utf8(out))
    return core::fail(core::Error::invalid_input("Git reference output is not UTF-8"));
  // Only the line end that git adds is removed; trimming more could damage a repository path that
  // ends in white space.
  if (out.ends_with('\n')) out.pop_back();
  // `out` is a reference into `run`, so without the move the text would be copied.
  return std::move(out);
}

// A git run judged only by its exit code.
core::Result<bool> git_succeeds(const fs::path& root, const std::vector<std::string>& args,
                                const GitRunner& runner) {
  // False covers both a plain no and a git failure: merge-base exits with 1 when the commit is no
  // ancestor and with another nonzero code on an error. Callers word their refusals for both
  // cases.
  KIV_TRY_ASSIGN(platform::CapturedRun run, execute_git(run_git(root, args, runner)));
  return run.status.success();
}

core::Result<BranchMergeObservation::Git> verify_git_merge(
    const fs::path& root, const core::branch::BranchMergeInput::Git& evidence, const GitRunner& runner) {
  KIV_TRY_ASSIGN(core::GitRefBinding source, observe_git_ref(root, evidence.source_ref, runner));
  KIV_TRY_ASSIGN(core::GitRefBinding target, observe_git_ref(root, evidence.target_ref, runner));
  KIV_TRY_ASSIGN(core::GitRefBinding head, observe_git_ref(root, "HEAD", runner));
  // The commits are compared, not the names, so a target given as a branch passes when HEAD is at
  // the same commit.
  if (!same_repository_root(source.repository_root, target.repository_root) ||
      target.commit_sha != head.commit_sha)
    return core::fail(
        core::Error::source_conflict("Git merge target must be the current project checkout HEAD"));
  // Asks about the commits already observed rather than the ref names, so a ref that moves
  // meanwhile cannot change the question.
  KIV_TRY_ASSIGN(
      bool ancestor,
      git_succeeds(root, {"merge-base", "--is-ancestor", source.commit_sha, target.commit_sha}, runner));
  if (!ancestor)
    return core::fail(core::Error::source_conflict(
        "Git source tip is not an ancestor of the checked-out target, or ancestry could not be verified"));
  // A monitor hook or an external diff program could run code or answer for the work tree; neither may.
  KIV_TRY_ASSIGN(
      bool clean,
      git_succeeds(root, {"-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--quiet", "HEAD", "--"},
                   runner));
  // Comparing with HEAD covers staged and unstaged changes to tracked files; untracked files do
  // not show in the diff and do not block the closure.
  if (!clean)
    return core::fail(core::Error::source_conflict(
        "commit or resolve tracked Git changes before recording a Git merge closure"));
  return BranchMergeObservation::Git{std::move(source), std::move(target), std::move(head.commit_sha)};
}

// Judges the text alone, component by component: "a..b/report" passes, while "docs/../report" is
// refused even though it would stay inside the project.
bool is_relative_project_path(const fs::path& locator) {
  if (locator.empty() || locator.has_root_path()) return false;
  for (const fs::path& part : locator)
    if (part == "..") return false;
  return true;
}

core::Result<BranchMergeObservation::Source> verify_source_merge(
    const fs::path& root, const core::branch::BranchMergeInput::Source& evidence) {
  const fs::path locator(evidence.locator);
  if (!is_relative_project_path(locator))
    return core::fail(core::Error::invalid_input("source merge report must be a relative project file"));
  // The text check cannot see where a link leads, so containment is judged again on the canonical
  // path. `root` must already be canonical for that comparison to hold.
  KIV_TRY_ASSIGN(fs::path report, canonical_path(root / locator));
  if (!source::manifest::is_within(report, root))
    return core::fail(core::Error::invalid_input("source merge report escapes project root"));

  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one; the type check below then refuses both.
  KIV_TRY_ASSIGN(platform::UniqueFd file, platform::open_no_follow(report, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The descriptor is examined, not the path, so the file checked here is the one read below even
  // if the path is replaced in between.
  if (::fstat(file.get(), &st) != 0) return core::fail(platform::io_error(report.native(), errno));
  // The size is tested for zero and for the cap before reading: 1048576 bytes pass, 1048577 do
  // not.
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || static_cast<uint64_t>(st.st_size) > kMergeReportCap)
    return core::fail(
        core::Error::invalid_input("source merge report must be a nonempty file of at most 1 MiB"));
  const auto changed = [] {
    return core::Error::invalid_input("source merge report changed size or exceeds 1 MiB");
  };
  auto bytes = source::access::read_capped(std::move(file), kMergeReportCap);
  // The capped reader refuses a file that grew past the cap while it was read.
  if (!bytes)
    return core::fail(bytes.error().kind == core::ErrorKind::InvalidInput ? changed() : bytes.error());
  // The file had content at fstat, so no bytes now means it was truncated before the read.
  if (bytes->empty()) return core::fail(changed());
  const std::string digest = core::hash::sha256_hex(*bytes);
  if (!core::text::equal_ignoring_ascii_case(digest, evidence.sha256))
    return core::fail(core::Error::source_conflict("source merge report SHA256 differs from the request"));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // Records the digest computed here, not the caller's spelling of it, and the number of bytes
  // hashed rather than the size fstat gave.
  return BranchMergeObservation::Source{evidence.locator, digest, bytes->size(), now};
}

// Leaves out requested_ref and observed_at: the time differs between two observations of an
// unchanged ref.
bool same_binding(const core::GitRefBinding& a, const core::GitRefBinding& b) {
  return a.commit_sha == b.commit_sha && a.resolved_ref == b.resolved_ref &&
         same_repository_root(a.repository_root, b.repository_root);
}

}  // namespace

// Only builds the command and starts nothing. The caller's arguments follow git's global options,
// so they may begin with further ones, as the "-c" of the clean-tree check does. Repository
// variables are removed from the environment because they would override the directory given with
// -C.
GitCommand run_git(const fs::path& directory, const std::vector<std::string>& args, const GitRunner& runner) {
  GitCommand command;
  command.argv = {runner.program, "--no-optional-locks", "-C", directory.native()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.spawn.env_remove = source::locator::git_repository_variables();
  // One byte past the cap tells a full answer from a cut one.
  command.limits = {.stdout_cap = kGitOutputCap + 1, .timeout = runner.timeout};
  return command;
}

core::Result<platform::CapturedRun> execute_git(const GitCommand& command) {
  KIV_TRY_ASSIGN(platform::CapturedRun run,
                 platform::run_captured(command.argv, command.spawn, command.limits));
  // A timeout is the one outcome turned into an error here; the exit status is left to the caller.
  // The message counts whole seconds, so a limit of 1500 ms reads as 1 s.
  if (run.timed_out)
    return core::fail(core::Error::io(
        fmt::format("Git: timed out after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(command.limits.timeout).count())));
  return run;
}

core::Result<core::GitRefBinding> observe_git_ref(const fs::path& project_root, std::string_view ref,
                                                  const GitRunner& runner) {
  KIV_TRY(core::git::validate_ref_name(ref));
  KIV_TRY_ASSIGN(fs::path root, canonical_path(project_root));
  KIV_TRY_ASSIGN(std::string top_text, git_query(root, {"rev-parse", "--show-toplevel"}, runner));
  KIV_TRY_ASSIGN(fs::path top, canonical_path(top_text));
  // The project may be a subdirectory of the repository: /repo/app passes when the top level is
  // /repo.
  if (!source::manifest::is_within(root, top))
    return core::fail(
        core::Error::source_conflict("Git repository does not contain the selected project root"));
  // The ^{commit} suffix makes an annotated tag yield the commit it points to, and
  // --end-of-options keeps a ref that starts with a dash from being read as an option.
  const std::vector<std::string> commit_query = {"rev-parse", "--verify", "--end-of-options",
                                                 std::string(ref) + "^{commit}"};
  KIV_TRY_ASSIGN(std::string commit, git_query(root, commit_query, runner));
  KIV_TRY_ASSIGN(
      std::string name,
      git_query(root, {"rev-parse", "--symbolic-full-name", "--verify", "--end-of-options", std::string(ref)},
                runner));
  // The commit is asked for again after the name, so that a ref which moved between the queries is
  // refused instead of pairing a name with an outdated commit.
  KIV_TRY_ASSIGN(std::string again, git_query(root, commit_query, runner));
  if (again != commit)
    return core::fail(core::Error::source_conflict("Git ref moved while its binding was observed"));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // A detached HEAD answers with "HEAD" and not a refs/ name, so the binding then has no resolved
  // ref and rests on the commit alone.
  core::GitRefBinding binding{.requested_ref = std::string(ref),
                              .resolved_ref = name.size() >= 5 && name.starts_with("refs/")
                                                  ? std::optional<std::string>(name)
                                                  : std::nullopt,
                              .commit_sha = std::move(commit),
                              .repository_root = top.native(),
                              .observed_at = now};
  KIV_TRY(core::git::validate_git_ref_binding(binding));
  return binding;
}

core::Result<BranchMergeObservation> verify_merge_closure(const fs::path& canonical_root,
                                                          const core::branch::BranchMergeInput& evidence,
                                                          const GitRunner& runner) {
  if (const auto* git = std::get_if<core::branch::BranchMergeInput::Git>(&evidence.value)) {
    KIV_TRY_ASSIGN(BranchMergeObservation::Git observed, verify_git_merge(canonical_root, *git, runner));
    return BranchMergeObservation{std::move(observed)};
  }
  // Whatever is not Git is taken as Source; a further kind of evidence needs its own branch before
  // this, or std::get throws.
  KIV_TRY_ASSIGN(
      BranchMergeObservation::Source observed,
      verify_source_merge(canonical_root, std::get<core::branch::BranchMergeInput::Source>(evidence.value)));
  return BranchMergeObservation{std::move(observed)};
}

bool same_merge_observation(const std::optional<BranchMergeObservation>& a,
                            const std::optional<BranchMergeObservation>& b) {
  // Two absent observations are equal, as for a closure without a merge; one absent and one
  // present are not.
  if (!a || !b) return !a && !b;
  if (const auto* x = std::get_if<BranchMergeObservation::Source>(&a->value)) {
    const auto* y = std::get_if<BranchMergeObservation::Source>(&b->value);
    // The observation time is left out, since a second check of the same report has a later one.
    return y && x->locator == y->locator && x->sha256 == y->sha256 && x->size == y->size;
  }
  const auto& x = std::get<BranchMergeObservation::Git>(a->value);
  // Null when the other observation is a report, so evidence of different kinds compares as
  // unequal.
  const auto* y = std::get_if<BranchMergeObservation::Git>(&b->value);
  return y && same_binding(x.source, y->source) && same_binding(x.target, y->target) &&
         x.head_sha == y->head_sha;
}

}  // namespace kiv::runtime::branch
