/*
 * Checks that a host save request is a delegated agent's change of a work item's text fields, then
 * either plans it or submits it. Without a review, the project and item are looked up, a missing
 * source fingerprint is filled in, and the plan is returned beside the old and new values. With a
 * review, the request goes to host save submission together with the expected revision and preview
 * fingerprint. Both answers are labelled as a `work_edit` view and carry guidance on the next
 * step.
 */
#include "runtime/work_edit/work_edit.hpp"

#include <array>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "source/project/project_lookup.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::work_edit {
namespace {

using core::Json;

// The message `kTextFieldsOnly` spells out these same four names, so a change here needs one
// there.
constexpr std::array<std::string_view, 4> kTextFields = {"title", "summary", "priority", "next_action"};

// An empty object is refused too, so an edit names at least one field. `{"title": 3}` fails on its
// type, `{"status": "completed"}` on its name.
bool text_fields_only(const Json& fields) {
  if (fields.empty()) return false;
  for (const auto& [name, value] : fields.items()) {
    if (!value.is_string()) return false;
    if (std::find(kTextFields.begin(), kTextFields.end(), name) == kTextFields.end()) return false;
  }
  return true;
}

Json guidance(bool preview) {
  if (preview)
    return Json{
        {"when", "The displayed field edits match the requested change"},
        {"basis", "Reviewed source fingerprint, project revision and preserved unrelated source facts"},
        {"next_action",
         "Apply the same request with the returned source_fingerprint, preview_fingerprint and "
         "project_revision"},
        {"recheck",
         "Any source change, revision conflict or uncertain write result; query host status before "
         "retrying"}};
  return Json{
      {"when", "The edit has returned an outcome"},
      {"basis", "Existing durable host-save receipt"},
      {"next_action", "Use the receipt status; inspect host status or explicitly recover pending work"},
      {"recheck", "Pending recovery, external source changes or a new edit"}};
}

core::Result<host_save::HostSaveOutcome> preview(store::opening::StoreHandle& store,
                                                 const std::filesystem::path& root,
                                                 host_save::HostSaveRequest request) {
  // The reference leads into `request`, so a fingerprint filled in below is part of both the
  // request that is planned and the `change` that is returned. The caller has already made sure
  // that this alternative is the one held.
  auto& change = std::get<host_save::HostChange::Fields>(request.change.value);
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, canonical));
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem item,
                 store::projection::find_projected_work_item(store.connection, project.id, change.target));
  // A fingerprint the caller gave is kept, so the plan is made against the version the caller
  // named.
  if (change.source_fingerprint.empty()) change.source_fingerprint = item.source->fingerprint;
  const core::SourceRef& ref = item.record.meta.source_ref;
  const Json current = core::codec::to_json(item.record);
  Json before = Json::object();
  for (const auto& [name, value] : change.fields.items()) {
    const auto found = current.find(name);
    // `before` holds just the names being changed, with null for one that the record's JSON leaves
    // out.
    before[name] = found == current.end() ? Json(nullptr) : *found;
  }
  Json review{{"source",
               {{"fingerprint", change.source_fingerprint},
                {"locator", ref.locator},
                {"pointer", ref.pointer ? Json(*ref.pointer) : Json(nullptr)}}},
              {"before", std::move(before)},
              {"after", change.fields}};
  KIV_TRY_ASSIGN(const host_save::Plan plan, host_save::plan_host_save(store, canonical, request));
  Json view = host_save::host_save_preview_view(plan);
  // A copy, because the nested object is erased below once its fingerprint, or null, has been
  // lifted to the top level.
  const Json planned = view["preview"];
  view["preview_fingerprint"] = planned.contains("fingerprint") ? planned["fingerprint"] : Json(nullptr);
  view.erase("preview");
  view["review"] = std::move(review);
  view["change"] = core::codec::to_json(request.change);
  view["request_key"] = request.request_key;
  view["view"] = "work_edit";
  view["guidance"] = guidance(true);
  return host_save::HostSaveOutcome{std::move(view), {}};
}

}  // namespace

core::Result<host_save::HostSaveOutcome> edit_work_fields(store::opening::StoreHandle& store,
                                                          const std::filesystem::path& root,
                                                          host_save::HostSaveRequest request,
                                                          const std::optional<WorkEditReview>& review) {
  const auto* change = std::get_if<host_save::HostChange::Fields>(&request.change.value);
  if (change == nullptr || change->kind != core::EntityKind::WorkItem)
    return core::fail(core::Error::invalid_input("work edit requires work fields"));
  if (!change->fields.is_object())
    return core::fail(core::Error::invalid_input("work edit fields must be an object"));
  // This comes after the object check, so that an array, even an empty one, gets the message about
  // objects.
  if (!text_fields_only(change->fields))
    return core::fail(core::Error::mutation_unsupported(std::string(kTextFieldsOnly)));
  if (request.actor.origin != core::HostEditOrigin::DelegatedAgent)
    return core::fail(core::Error::rule_violation(std::string(kDelegatedOnly)));
  // `change` points into `request` and must not be used after this move.
  if (!review) return preview(store, root, std::move(request));

  // A preview may leave the fingerprint out, but an apply has to name the source version that was
  // reviewed.
  if (change->source_fingerprint.empty())
    return core::fail(core::Error::invalid_input(std::string(kFingerprintRequired)));
  KIV_TRY_ASSIGN(
      host_save::HostSaveOutcome submitted,
      host_save::submit_host_save(store, root, request, review->expected_revision, review->expected_preview));
  submitted.view.erase("outcome");
  submitted.view["request_key"] = request.request_key;
  submitted.view["view"] = "work_edit";
  submitted.view["guidance"] = guidance(false);
  return submitted;
}

}  // namespace kiv::runtime::work_edit
