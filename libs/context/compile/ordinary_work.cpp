#include "context/compile/ordinary_work.hpp"

#include <algorithm>
#include <utility>

#include "core/codec/record.hpp"
#include "core/ordinary/ordinary_policy.hpp"

namespace kiv::context::compile {

core::Result<std::string> ordinary_completion_json(
    const core::BoxedOptional<core::OrdinaryCompletion>& completion) {
  if (!completion) return std::string("null");
  return core::codec::to_text(*completion);
}

core::Result<std::optional<budget::ContextChunk>> ordinary_work_chunk(const core::Json& source_config,
                                                                      const core::WorkItem& item,
                                                                      const core::Clock& clock) {
  // Read (and check) the policy before looking at the item: an invalid policy
  // fails the compilation even for work it does not list.
  KIV_TRY_ASSIGN(auto policy, core::ordinary::ordinary_work_policy_from_options(source_config, clock));
  if (!policy) return std::optional<budget::ContextChunk>{};
  const auto& listed = policy->work_items;
  if (std::find(listed.begin(), listed.end(), item.meta.external_key) == listed.end())
    return std::optional<budget::ContextChunk>{};
  std::string policy_json = core::codec::to_text(*policy);
  KIV_TRY_ASSIGN(std::string fingerprint, core::ordinary::ordinary_policy_fingerprint(*policy, clock));
  KIV_TRY_ASSIGN(std::string completion_json, ordinary_completion_json(item.ordinary_completion));
  std::string text = "Ordinary work policy (explicit source configuration): ";
  text += policy_json;
  text += "\nPolicy fingerprint: ";
  text += fingerprint;
  text +=
      "\nOnly a protected ordinary confirmation may record user approval or a business check; it is never "
      "engineering verification. An Agent cannot change this policy through a work edit. Recorded source "
      "confirmation: ";
  text += completion_json;
  return std::optional<budget::ContextChunk>(budget::ContextChunk{
      .key = std::string(kOrdinaryWorkChunkKey),
      .section = budget::ChunkSection::Metadata,
      .text = std::move(text),
      .entities = {budget::EntityRef{
          .kind = "work_item", .id = item.meta.id, .revision = item.meta.revision}},
  });
}

}  // namespace kiv::context::compile
