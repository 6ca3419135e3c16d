/*
 * Declares how the branch closing records map to their serialized members, checks a close input,
 * and prepares the values a closure stores or announces. The check goes from the outside in: the
 * input's own limits first, then the merge evidence, then each loop, and it stops at the first
 * failure. Every text check shares one byte limit through bounded().
 */
#include "core/branch/branch_close.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/names.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(branch::BranchMergeInput::Git,
                  .fields = {field<&R::source_ref>(), field<&R::target_ref>()});

KIV_RECORD_LAYOUT(branch::BranchMergeInput::Source, .fields = {field<&R::locator>(), field<&R::sha256>()});

KIV_RECORD_LAYOUT(branch::BranchLoopResolution::Resolved,
                  .fields = {field<&R::reason>(), field<&R::references>()});

KIV_RECORD_LAYOUT(branch::BranchLoopResolution::CarryForward,
                  .fields = {field<&R::reason>(), field<&R::work_item_key>()});

// The close input names a merge evidence of the wrong kind as the record it should be.
KIV_TAGGED_LAYOUT(branch::BranchMergeInput, .tag = "kind", .variants = {"git", "source"},
                  .expecting = "struct BranchMergeInput");
// The names stand in the order of the variant's alternatives, Resolved then CarryForward; keep the
// two lists in step.
KIV_TAGGED_LAYOUT(branch::BranchLoopResolution, .tag = "outcome", .variants = {"resolved", "carry_forward"});

// A close input is the caller's whole statement of a closure: a member it does not know is refused, at every
// depth.
KIV_RECORD_LAYOUT(branch::BranchLoopDisposition,
                  .fields = {field<&R::checkpoint_id, AsUlid>(), field<&R::index>(), field<&R::text>(),
                             field<&R::resolution>()});

KIV_RECORD_LAYOUT(branch::CloseBranchInput,
                  .fields = {field<&R::version>(), field<&R::outcome>(), field<&R::summary>(),
                             field<&R::merge>(), field<&R::open_loops>()});

// Unlike the close input's layouts, this one skips members it does not know instead of refusing
// them.
KIV_RECORD_LAYOUT(branch::BranchSourceVersion, .unknown = Unknown::Skip,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::revision>(), field<&R::fingerprint>(),
                             field<&R::locator>()});

}  // namespace kiv::core::codec

namespace kiv::core::branch {

namespace {

bool bounded(std::string_view s) {
  return text::is_bounded(s, kMaxBoundedBytes);
}

Status check_merge(const BranchMergeInput& merge) {
  if (const auto* source = std::get_if<BranchMergeInput::Source>(&merge.value)) {
    if (!bounded(source->locator) || !hash::is_sha256_hex(source->sha256))
      return fail(Error::invalid_input("source merge needs a report locator and SHA256"));
    return {};
  }
  // Git is the only alternative left here. A third one added to the variant would make this
  // std::get throw, so it needs its own branch above.
  const auto& git = std::get<BranchMergeInput::Git>(merge.value);
  KIV_TRY(git::validate_ref_name(git.source_ref));
  KIV_TRY(git::validate_ref_name(git.target_ref));
  return {};
}

bool loop_ok(const BranchLoopDisposition& loop) {
  if (!bounded(loop.text)) return false;
  if (const auto* resolved = std::get_if<BranchLoopResolution::Resolved>(&loop.resolution.value)) {
    if (!bounded(resolved->reason)) return false;
    // A resolved loop needs between 1 and 100 references, each of them bounded; a carried one
    // names a work item instead.
    if (resolved->references.empty() || resolved->references.size() > kMaxLoopReferences) return false;
    for (const auto& ref : resolved->references)
      if (!bounded(ref)) return false;
    return true;
  }
  const auto& carried = std::get<BranchLoopResolution::CarryForward>(loop.resolution.value);
  return bounded(carried.reason) && bounded(carried.work_item_key);
}

}  // namespace

Status validate_close_branch_input(const CloseBranchInput& input) {
  // Compares two booleans, so both mismatches fail: merged without evidence, and abandoned with
  // evidence.
  bool merge_matches = input.merge.has_value() == (input.outcome == BranchCloseOutcome::Merged);
  if (input.version != 1 || !bounded(input.summary) || input.open_loops.size() > kMaxOpenLoops ||
      !merge_matches)
    return fail(
        Error::invalid_input("branch close requires version 1, a summary, at most 1000 loop dispositions and "
                             "merge evidence exactly when "
                             "outcome is merged"));
  // Evidence present here implies the outcome is merged, as the test above has refused any other
  // pairing.
  if (input.merge) KIV_TRY(check_merge(*input.merge));
  for (const auto& loop : input.open_loops)
    if (!loop_ok(loop))
      return fail(
          Error::invalid_input("each open loop needs its exact text and a reason with resolution references "
                               "or a target work key"));
  return {};
}

BranchSourceVersion source_version_from_row(const SourceRow& row) {
  // Filled by position, so the order must follow the struct's members. Fingerprint and locator are
  // both strings, and swapping them would still compile.
  return BranchSourceVersion{row.id, row.revision, row.fingerprint, row.locator};
}

std::string capped_event_summary(std::string_view summary) {
  std::string_view s = text::trim(summary);
  // Measured after trimming, so surrounding white space does not count towards the cap; exactly
  // 8192 bytes pass uncut.
  if (s.size() <= kEventSummaryCapBytes) return std::string(s);
  // Leaves room for the ellipsis: at three bytes, the cut starts at 8189. If a character spans
  // bytes 8188 to 8190, the loop below moves the cut back to 8188 and drops that character whole.
  size_t cut = kEventSummaryCapBytes - text::kEllipsis.size();
  // Back off to the first byte of a character, never inside one.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The second trim removes white space left just before the cut, so the ellipsis follows a word
  // directly; it can only shorten the text, which keeps the total within the cap.
  std::string out(text::trim(s.substr(0, cut)));
  out += text::kEllipsis;
  return out;
}

}  // namespace kiv::core::branch
