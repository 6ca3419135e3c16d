/*
 * Finds the newest work.completed event of a completed item and returns the completion binding
 * stored in it. Checks run in two stages: a receipt that no longer matches the item's revision,
 * source or content hash yields none, while a matching one with an unusable binding is an error.
 */
#include "store/work_action/completion_receipt.hpp"

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/write_plan.hpp"
#include "core/work_action/work_action.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::store::work_action {

core::Result<std::optional<core::completion::CompletionBinding>> latest_completed_work_receipt(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::string>& branch_id) {
  using Found = std::optional<core::completion::CompletionBinding>;
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work,
                 projection::find_projected_work_item(store.connection, project_id, work_item_key));
  const core::WorkItem& item = work.record;
  if (item.status != core::WorkStatus::Completed) return Found{};
  // IS lets an absent branch match rows whose branch_id is NULL, which = would not. The unary plus
  // keeps SQLite from using an index for the project_id term. Only the newest event is fetched, so
  // an older receipt that still matches is not tried; id breaks ties within one revision.
  KIV_TRY_ASSIGN(
      std::optional<std::string> text,
      store.connection.query_optional_value<std::string>(
          "SELECT payload_json FROM events WHERE +project_id=?1 AND work_item_id=?2 AND branch_id IS ?3 "
          "AND event_type='work.completed' ORDER BY project_revision DESC,id DESC LIMIT 1",
          project_id, item.meta.id, branch_id));
  if (!text) return Found{};
  auto parsed = core::json::parse(*text);
  if (!parsed) return core::fail(core::Error::json(parsed.error().text));
  const core::Json& receipt = *parsed;
  if (!receipt.is_object()) return core::fail(core::Error::json("completed work receipt must be an object"));

  auto revision = receipt.find("target_revision");
  // The type and sign tests must precede the conversion to unsigned, where -1 would turn into
  // 18446744073709551615.
  if (revision == receipt.end() || !revision->is_number_integer() || revision->is_number_float() ||
      (revision->is_number_integer() && *revision < 0) || revision->get<uint64_t>() != item.meta.revision)
    return Found{};
  auto source = receipt.find("source_id");
  if (source == receipt.end() || !source->is_string() || *source != item.meta.source_ref.source_id)
    return Found{};
  // The hash is taken over the item's encoded JSON, so a content change is noticed even when
  // revision and source still agree.
  KIV_TRY_ASSIGN(std::string hash, core::mutation::target_hash(core::codec::to_json(item)));
  auto after = receipt.find("target_after_hash");
  if (after == receipt.end() || !after->is_string() || *after != hash) return Found{};

  auto binding_value = receipt.find("work_action");
  // An absent work_action is decoded as null, so it ends as a Json error and not as "no receipt".
  auto binding = core::codec::read<core::work_action::WorkActionBinding>(
      binding_value == receipt.end() ? core::Json(nullptr) : *binding_value);
  if (!binding) return core::fail(core::Error::json(binding.error().text));
  if (binding->action != core::WorkAction::Complete || binding->to != core::WorkStatus::Completed)
    return core::fail(core::Error::storage("invalid completed work receipt"));
  if (!binding->completion)
    return core::fail(core::Error::storage("completed work receipt is missing its evidence binding"));
  KIV_TRY(core::completion::check_acceptance_mapping(*binding->completion));
  return Found(std::move(*binding->completion));
}

}  // namespace kiv::store::work_action
