/*
 * Tests the form of an optional SHA against the rule its caller passes, without looking the commit
 * up.
 */
#include "runtime/source_sha.hpp"

#include <string>

#include "core/query/evidence_currency.hpp"
#include "core/text.hpp"

namespace kiv::runtime {

core::Status check_source_sha(std::optional<std::string_view> sha, const SourceShaRule& rule) {
  if (!sha) return {};
  const bool full =
      rule.length == ShaLength::GitSha1 ? core::text::is_hex(*sha, 40) : core::query::is_git_object_id(*sha);
  // The error takes its own copy of the refusal view.
  if (!full) return core::fail(core::Error::invalid_input(std::string(rule.refusal)));
  return {};
}

}  // namespace kiv::runtime
