#include "core/branch/branch_close.hpp"

#include "core/codec/record_layout.hpp"
#include "core/codec/tagged_value.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/names.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(branch::BranchMergeInput::Git,
                  .fields = {field<&R::source_ref>(), field<&R::target_ref>()});

KIV_RECORD_LAYOUT(branch::BranchMergeInput::Source, .fields = {field<&R::locator>(), field<&R::sha256>()});

KIV_RECORD_LAYOUT(branch::BranchLoopResolution::Resolved, .name = "variant BranchLoopResolution::Resolved",
                  .fields = {field<&R::reason>(), field<&R::references>()});

KIV_RECORD_LAYOUT(branch::BranchLoopResolution::CarryForward,
                  .name = "variant BranchLoopResolution::CarryForward",
                  .fields = {field<&R::reason>(), field<&R::work_item_key>()});

KIV_RECORD_LAYOUT(branch::BranchLoopDisposition, .unknown = Unknown::Skip,
                  .fields = {field<&R::checkpoint_id, AsUlid>(), field<&R::index>(), field<&R::text>(),
                             field<&R::resolution>()});

KIV_RECORD_LAYOUT(branch::CloseBranchInput, .unknown = Unknown::Skip,
                  .fields = {field<&R::version>(), field<&R::outcome>(), field<&R::summary>(),
                             field<&R::merge>(), field<&R::open_loops>()});

KIV_RECORD_LAYOUT(branch::BranchSourceVersion, .unknown = Unknown::Skip,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::revision>(), field<&R::fingerprint>(),
                             field<&R::locator>()});

namespace {
const std::vector<std::string_view> kMergeKinds{"git", "source"};
const std::vector<std::string_view> kLoopOutcomes{"resolved", "carry_forward"};
}  // namespace

Result<branch::BranchMergeInput> Codec<branch::BranchMergeInput, Plain>::read(const Json& v) {
  KIV_TRY_ASSIGN(size_t kind, read_tag(v, "kind", kMergeKinds, "BranchMergeInput"));
  if (kind == 0) {
    KIV_TRY_ASSIGN(auto git, read_record_without<branch::BranchMergeInput::Git>(v, "kind"));
    return branch::BranchMergeInput{std::move(git)};
  }
  KIV_TRY_ASSIGN(auto source, read_record_without<branch::BranchMergeInput::Source>(v, "kind"));
  return branch::BranchMergeInput{std::move(source)};
}

Json Codec<branch::BranchMergeInput, Plain>::to_json(const branch::BranchMergeInput& m) {
  if (const auto* git = std::get_if<branch::BranchMergeInput::Git>(&m.value))
    return tagged_record_to_json("kind", "git", *git);
  return tagged_record_to_json("kind", "source", std::get<branch::BranchMergeInput::Source>(m.value));
}

void Codec<branch::BranchMergeInput, Plain>::write_text(const branch::BranchMergeInput& m, std::string& out,
                                                        const TextStyle& st) {
  if (const auto* git = std::get_if<branch::BranchMergeInput::Git>(&m.value))
    write_tagged_record_text(out, "kind", "git", *git, st);
  else
    write_tagged_record_text(out, "kind", "source", std::get<branch::BranchMergeInput::Source>(m.value), st);
}

Result<branch::BranchLoopResolution> Codec<branch::BranchLoopResolution, Plain>::read(const Json& v) {
  // Also the array form, the outcome first.
  KIV_TRY_ASSIGN(TaggedValue tagged, read_tagged_value(v, "outcome", kLoopOutcomes, "BranchLoopResolution"));
  if (tagged.variant == 0) {
    KIV_TRY_ASSIGN(auto resolved, read_record<branch::BranchLoopResolution::Resolved>(tagged.members));
    return branch::BranchLoopResolution{std::move(resolved)};
  }
  KIV_TRY_ASSIGN(auto carried, read_record<branch::BranchLoopResolution::CarryForward>(tagged.members));
  return branch::BranchLoopResolution{std::move(carried)};
}

Json Codec<branch::BranchLoopResolution, Plain>::to_json(const branch::BranchLoopResolution& r) {
  if (const auto* resolved = std::get_if<branch::BranchLoopResolution::Resolved>(&r.value))
    return tagged_record_to_json("outcome", "resolved", *resolved);
  return tagged_record_to_json("outcome", "carry_forward",
                               std::get<branch::BranchLoopResolution::CarryForward>(r.value));
}

void Codec<branch::BranchLoopResolution, Plain>::write_text(const branch::BranchLoopResolution& r,
                                                            std::string& out, const TextStyle& st) {
  if (const auto* resolved = std::get_if<branch::BranchLoopResolution::Resolved>(&r.value))
    write_tagged_record_text(out, "outcome", "resolved", *resolved, st);
  else
    write_tagged_record_text(out, "outcome", "carry_forward",
                             std::get<branch::BranchLoopResolution::CarryForward>(r.value), st);
}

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
  const auto& git = std::get<BranchMergeInput::Git>(merge.value);
  KIV_TRY(git::validate_ref_name(git.source_ref));
  KIV_TRY(git::validate_ref_name(git.target_ref));
  return {};
}

bool loop_ok(const BranchLoopDisposition& loop) {
  if (!bounded(loop.text)) return false;
  if (const auto* resolved = std::get_if<BranchLoopResolution::Resolved>(&loop.resolution.value)) {
    if (!bounded(resolved->reason)) return false;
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
  bool merge_matches = input.merge.has_value() == (input.outcome == BranchCloseOutcome::Merged);
  if (input.version != 1 || !bounded(input.summary) || input.open_loops.size() > kMaxOpenLoops ||
      !merge_matches)
    return fail(
        Error::invalid_input("branch close requires version 1, a summary, at most 1000 loop dispositions and "
                             "merge evidence exactly when "
                             "outcome is merged"));
  if (input.merge) KIV_TRY(check_merge(*input.merge));
  for (const auto& loop : input.open_loops)
    if (!loop_ok(loop))
      return fail(
          Error::invalid_input("each open loop needs its exact text and a reason with resolution references "
                               "or a target work key"));
  return {};
}

BranchSourceVersion source_version_from_row(const SourceRow& row) {
  return BranchSourceVersion{row.id, row.revision, row.fingerprint, row.locator};
}

std::string capped_event_summary(std::string_view summary) {
  std::string_view s = text::trim(summary);
  if (s.size() <= kEventSummaryCapBytes) return std::string(s);
  size_t cut = kEventSummaryCapBytes - text::kEllipsis.size();
  // Back off to the first byte of a character, never inside one.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text::trim(s.substr(0, cut)));
  out += text::kEllipsis;
  return out;
}

}  // namespace kiv::core::branch
