/*
 * Checks the form of a planned file write and computes the hash that its target record should have
 * afterwards. The two functions share no state: validation looks only at the form of
 * `target_after_hash`, so comparing it with a fresh `target_hash` is left to the caller. The
 * layout at the end fixes the field order of the plan's JSON text.
 */
#include "core/mutation/write_plan.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"

namespace kiv::core::mutation {

Status validate_write_plan(const MutationWritePlan& plan) {
  // The form checks run before `digest_equal`, so it only compares two well-formed fingerprints.
  // Equal sizes pass, and `id` is not examined here.
  const bool ok = hash::is_sha256_fingerprint(plan.before_fingerprint) &&
                  hash::is_sha256_fingerprint(plan.after_fingerprint) &&
                  !hash::digest_equal(plan.before_fingerprint, plan.after_fingerprint) &&
                  hash::is_sha256_hex(plan.target_after_hash) && plan.before_size >= 1 &&
                  plan.before_size <= kMaxWriteSize && plan.after_size >= 1 &&
                  plan.after_size <= kMaxWriteSize;
  if (!ok)
    return fail(
        Error::invalid_input("invalid mutation write plan fingerprints, target hash or bounded sizes"));
  return {};
}

Result<std::string> target_hash(const Json& target) {
  if (!target.is_object()) return fail(Error::invalid_input("mutation target must be an object"));
  std::string text;
  text.push_back('{');
  bool first = true;
  // Members are walked in key order; skipping the two provenance members
  // writes exactly the compact text of the reduced copy without making it.
  for (const auto& [key, value] : target.get_ref<const Json::object_t&>()) {
    if (key == "source_ref" || key == "revision") continue;
    // The comma depends on what was written, not on position: {"revision":1,"title":"T"} gives
    // {"title":"T"} with no leading comma.
    if (!first) text.push_back(',');
    first = false;
    json::append_quoted(text, key);
    text.push_back(':');
    json::append_compact(text, value);
  }
  text.push_back('}');
  return hash::sha256_hex(text);
}

}  // namespace kiv::core::mutation

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mutation::MutationWritePlan,
                  .fields = {field<&R::id, AsUlid>(), field<&R::before_fingerprint>(),
                             field<&R::after_fingerprint>(), field<&R::before_size>(),
                             field<&R::after_size>(), field<&R::target_after_hash>()});

}  // namespace kiv::core::codec
