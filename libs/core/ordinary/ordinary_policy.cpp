/*
 * Decides whether an ordinary work policy is acceptable and whether a completion fits the policy
 * it carries. Checking a completion recomputes the policy's fingerprint, which validates that
 * policy first, and then compares scope, times, criteria and artifacts. Checks run in a fixed
 * order and stop at the first failure, so the order determines which error a caller sees. Nothing
 * is stored between calls; time comes from the clock passed in.
 */
#include "core/ordinary/ordinary_policy.hpp"

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/hash.hpp"
#include "core/host_actor.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::ordinary {

namespace {

constexpr int64_t kClockSkewMs = 60000;
constexpr size_t kMaxWorkItems = 1000;
constexpr size_t kMaxArtifacts = 32;

std::unexpected<Error> policy_error() {
  return fail(Error::invalid_input(
      "ordinary policy needs version 1, explicit authorization, reason and exact work scope"));
}

std::unexpected<Error> completion_error() {
  return fail(
      Error::rule_violation("ordinary completion requires the scoped policy, actual actor, current criteria, "
                            "basis, time and required "
                            "artifacts"));
}

// Not more than a minute ahead of now, without overflowing at either end of the
// range (callers have already refused an `at` that is not positive).
bool not_in_future(int64_t at, int64_t now) {
  // Subtracting from a positive `at` cannot underflow, whereas adding the skew to `now` could
  // overflow. With `now` at 100000, 160000 passes and 160001 does not.
  return at <= now || at - kClockSkewMs <= now;
}

}  // namespace

Status validate_ordinary_work_policy(const OrdinaryWorkPolicy& p, const Clock& clock) {
  KIV_TRY(secrets::reject_secret_record(codec::to_json(p)));
  KIV_TRY(completion::validate_acceptance_criteria(p.work_items));
  if (p.version != 1 || p.work_items.size() > kMaxWorkItems) return policy_error();
  // Must come before `not_in_future`, which relies on a positive time.
  if (p.authorized_at <= 0) return policy_error();
  KIV_TRY_ASSIGN(int64_t now, clock());
  if (!not_in_future(p.authorized_at, now)) return policy_error();
  if (!text::is_bounded(p.policy_id, 4096) || !text::is_bounded(p.authorized_by, 4096) ||
      !text::is_bounded(p.reason, 4096))
    return policy_error();
  return {};
}

Result<std::optional<OrdinaryWorkPolicy>> ordinary_work_policy_from_options(const Json& config,
                                                                            const Clock& clock) {
  // A missing step on the way to the policy means there is none. Once the member exists, it must
  // parse and validate, so a malformed policy is an error and is not mistaken for an absent one.
  if (!config.is_object()) return std::optional<OrdinaryWorkPolicy>{};
  auto options = config.find("adapter_options");
  if (options == config.end() || !options->is_object()) return std::optional<OrdinaryWorkPolicy>{};
  auto member = options->find("ordinary_work_policy");
  if (member == options->end()) return std::optional<OrdinaryWorkPolicy>{};
  KIV_TRY_ASSIGN(OrdinaryWorkPolicy p, codec::read<OrdinaryWorkPolicy>(*member));
  KIV_TRY(validate_ordinary_work_policy(p, clock));
  return std::optional<OrdinaryWorkPolicy>(std::move(p));
}

Result<std::string> ordinary_policy_fingerprint(const OrdinaryWorkPolicy& p, const Clock& clock) {
  // An invalid policy gets no fingerprint. The clock affects only this check, not the hash.
  KIV_TRY(validate_ordinary_work_policy(p, clock));
  return hash::sha256_hex(codec::to_text(p));
}

Status validate_ordinary_completion(const OrdinaryCompletion& c, std::string_view work_item_key,
                                    const std::vector<std::string>& current_acceptance, const Clock& clock) {
  KIV_TRY(secrets::reject_secret_record(codec::to_json(c)));
  KIV_TRY(core::validate_host_actor(c.actor));
  KIV_TRY(completion::validate_acceptance_criteria(current_acceptance));
  if (c.version != 1) return completion_error();
  // This also validates the embedded policy, so a bad one returns that check's error instead of
  // `completion_error`.
  KIV_TRY_ASSIGN(std::string fingerprint, ordinary_policy_fingerprint(c.policy, clock));
  // Byte for byte: the fingerprint is ours, always lower case.
  if (fingerprint != c.policy_fingerprint) return completion_error();
  const auto& scope = c.policy.work_items;
  // Keys match exactly, with no prefixes or patterns.
  if (std::find(scope.begin(), scope.end(), work_item_key) == scope.end()) return completion_error();
  if (!text::is_bounded(c.request_key, 512) || !text::is_bounded(c.basis, 4096)) return completion_error();
  if (c.confirmed_at <= 0) return completion_error();
  KIV_TRY_ASSIGN(int64_t now, clock());
  // Confirming at the very moment of authorization passes: with `authorized_at` 5000, 5000 is
  // accepted and 4999 is not.
  if (!not_in_future(c.confirmed_at, now) || c.confirmed_at < c.policy.authorized_at)
    return completion_error();
  // Vector equality covers text, count and order, so criteria that were edited or reordered after
  // the confirmation invalidate it.
  if (c.acceptance != current_acceptance) return completion_error();
  if (c.artifacts.size() > kMaxArtifacts) return completion_error();
  // A user confirmation needs a human actor but may have no artifacts; a business check needs at
  // least one artifact, whatever the actor's origin.
  if (c.kind == OrdinaryCompletionKind::UserConfirmation && c.actor.origin != core::HostEditOrigin::Human)
    return completion_error();
  if (c.kind == OrdinaryCompletionKind::BusinessCheck && c.artifacts.empty()) return completion_error();
  // Only the form of locator and hash is checked; the artifact itself is not opened or hashed
  // here.
  for (const auto& a : c.artifacts)
    if (!text::is_bounded(a.locator, 4096) || !hash::is_sha256_hex(a.sha256)) return completion_error();
  return {};
}

}  // namespace kiv::core::ordinary
