/*
 * Validates the texts that tie records to Git: ref names, full commit SHAs, whole ref bindings and
 * work branch names. The binding check calls the ref and SHA checks and reports with one of two
 * messages, depending on which step fails. Branch names have their own rules and share only the
 * text helpers.
 */
#include "core/names.hpp"

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(GitRefBinding,
                  .fields = {field<&R::requested_ref>(), field<&R::resolved_ref>(), field<&R::commit_sha>(),
                             field<&R::repository_root>(), field<&R::observed_at>()});

}  // namespace kiv::core::codec

namespace kiv::core {

namespace git {

Status validate_ref_name(std::string_view ref) {
  // `front()` needs a non-empty view, so the empty test must stay first.
  if (ref.empty() || ref.size() > 4096 || text::has_outer_whitespace(ref) || ref.front() == '-' ||
      text::has_control(ref))
    return fail(Error::invalid_input(
        "Git ref must contain 1..4096 bytes without outer whitespace, control characters or a leading dash"));
  return {};
}

bool is_full_commit_sha(std::string_view sha) {
  // Git object names have 40 hex digits under SHA-1 and 64 under SHA-256; abbreviated ones fail.
  return text::is_hex(sha, 40) || text::is_hex(sha, 64);
}

Status validate_git_ref_binding(const GitRefBinding& b) {
  // A bad requested ref returns its own error before the other fields are looked at.
  KIV_TRY(validate_ref_name(b.requested_ref));
  bool ok = is_full_commit_sha(b.commit_sha) && is_absolute_path(b.repository_root) && b.observed_at >= 0;
  if (ok && b.resolved_ref) {
    const std::string& r = *b.resolved_ref;
    // Only success or failure is kept, so a bad resolved ref yields the binding message below.
    ok = r.size() >= 5 && r.starts_with("refs/") && validate_ref_name(r).has_value();
  }
  if (!ok)
    return fail(Error::invalid_input(
        "Git binding requires a full commit SHA, absolute repository root, verification time and valid ref"));
  return {};
}

}  // namespace git

namespace branch {

Status validate_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || text::has_outer_whitespace(name) || text::has_control(name) ||
      name == "main")
    return fail(
        Error::invalid_input("work branch name must contain 1..128 bytes without outer whitespace or control "
                             "characters; main is the "
                             "existing baseline"));
  return {};
}

}  // namespace branch

bool is_absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace kiv::core
