/*
 * Routes a source change to the writer that handles its kind and brings each writer's answer into
 * one `ChangeOutcome`. Preview and apply share a single path: an optional review travels down to
 * the writer's adapter, and its presence is what turns a preview into an apply. There the variant
 * held by the request picks the writer. Inspection and recovery have no request to look into, so
 * they choose by the `kind` text and find the change by its request key. A writer's error ends the
 * call early, while a failure reported along with a view travels in `completion`.
 */
#include "runtime/reviewed_change/reviewed_change.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/batch/batch_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"

namespace kiv::runtime::reviewed_change {
namespace {

// Works for each writer's answer type that has a `view` and a `completion` member. It takes the
// answer by value and moves both out, so callers hand over an answer they no longer need.
template <class Outcome>
ChangeOutcome outcome_of(Outcome outcome) {
  return ChangeOutcome{std::move(outcome.view), std::move(outcome.completion)};
}

// The review as the creation and batch writers take it: both values, or none.
std::pair<std::optional<std::string>, std::optional<uint64_t>> expected_values(
    const std::optional<ReviewedPreview>& review) {
  // Two empty optionals, which go with the false apply flag the callers pass beside them.
  if (!review) return {};
  return {review->expected_preview, review->expected_revision};
}

// One `create_work` call serves both modes. Without a review it gets false and two empty values;
// with revision 7 and preview "p" it gets true, "p" and 7. The request's actor and reason are not
// part of the creation input.
core::Result<ChangeOutcome> run_create(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       const CreateChange& change, const ChangeRequest& request,
                                       const std::optional<ReviewedPreview>& review) {
  const work_create::CreateWorkInput input{.version = 1,
                                           .request_key = request.request_key,
                                           .title = change.title,
                                           .source_id = change.source_id,
                                           .fields = change.fields};
  const auto [fingerprint, revision] = expected_values(review);
  KIV_TRY_ASSIGN(work_create::CreationOutcome created,
                 work_create::create_work(store, root, input, review.has_value(), fingerprint, revision));
  return outcome_of(std::move(created));
}

// Same scheme as the creation, but the batch request also carries the actor and the reason. The
// change record inside goes to the writer as it is.
core::Result<ChangeOutcome> run_batch(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      const BatchEditChange& change, const ChangeRequest& request,
                                      const std::optional<ReviewedPreview>& review) {
  const batch::BatchRequest batched{.version = 1,
                                    .request_key = request.request_key,
                                    .actor = request.actor,
                                    .reason = request.reason,
                                    .change = change.change};
  const auto [fingerprint, revision] = expected_values(review);
  KIV_TRY_ASSIGN(
      batch::BatchResponse answered,
      batch::preview_or_apply_batch(store, root, batched, review.has_value(), fingerprint, revision));
  return outcome_of(std::move(answered));
}

// Host saves have separate functions for the two modes, so the review decides which one is called
// instead of becoming a flag.
core::Result<ChangeOutcome> run_edit(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const HostEditChange& change, const ChangeRequest& request,
                                     const std::optional<ReviewedPreview>& review) {
  const host_save::HostSaveRequest saved_request{.version = 1,
                                                 .request_key = request.request_key,
                                                 .actor = request.actor,
                                                 .reason = request.reason,
                                                 .change = change.change};
  if (!review) {
    KIV_TRY_ASSIGN(const host_save::Plan planned, host_save::plan_host_save(store, root, saved_request));
    // A plan is only rendered, so there is no completion to report and the status stays at its
    // default.
    return ChangeOutcome{host_save::host_save_preview_view(planned), {}};
  }
  // Revision comes before fingerprint here, the reverse of the creation and batch calls above.
  KIV_TRY_ASSIGN(host_save::HostSaveOutcome saved,
                 host_save::submit_host_save(store, root, saved_request, review->expected_revision,
                                             review->expected_preview));
  return outcome_of(std::move(saved));
}

// A work edit has no request type of its own: it is recast as a host save request that changes the
// fields of one work item, with `work` as the target. It therefore answers with a host save
// outcome, and is later inspected and recovered as a host save.
core::Result<ChangeOutcome> run_work_edit(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, const WorkEditChange& change,
                                          const ChangeRequest& request,
                                          const std::optional<ReviewedPreview>& review) {
  host_save::HostSaveRequest edit_request{
      .version = 1,
      .request_key = request.request_key,
      .actor = request.actor,
      .reason = request.reason,
      .change = {host_save::HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                               .target = change.work,
                                               .source_fingerprint = change.source_fingerprint.value_or(""),
                                               .fields = change.fields}}};
  // Stays empty for a preview, so the presence of a review carries through to `edit_work_fields`.
  std::optional<work_edit::WorkEditReview> reviewed;
  if (review) reviewed = work_edit::WorkEditReview{review->expected_revision, review->expected_preview};
  KIV_TRY_ASSIGN(host_save::HostSaveOutcome edited,
                 work_edit::edit_work_fields(store, root, std::move(edit_request), reviewed));
  return outcome_of(std::move(edited));
}

// Without `review` the preview of the change, with it the apply of the reviewed preview.
core::Result<ChangeOutcome> preview_or_apply(store::opening::StoreHandle& store,
                                             const std::filesystem::path& root, const ChangeRequest& request,
                                             const std::optional<ReviewedPreview>& review) {
  // The branches must be `if constexpr`, because each adapter accepts just its own record type and
  // the lambda is compiled once for each alternative. The last branch takes whatever is left,
  // today `WorkEditChange`; a new alternative needs a branch of its own before it.
  return std::visit(
      [&](const auto& variant) -> core::Result<ChangeOutcome> {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, CreateChange>)
          return run_create(store, root, variant, request, review);
        else if constexpr (std::is_same_v<V, BatchEditChange>)
          return run_batch(store, root, variant, request, review);
        else if constexpr (std::is_same_v<V, HostEditChange>)
          return run_edit(store, root, variant, request, review);
        else
          return run_work_edit(store, root, variant, request, review);
      },
      request.change.value);
}

}  // namespace

core::Result<ChangeOutcome> preview_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, const ChangeRequest& request) {
  // No review is what makes this a preview.
  return preview_or_apply(store, root, request, std::nullopt);
}

core::Result<ChangeOutcome> apply_change(store::opening::StoreHandle& store,
                                         const std::filesystem::path& root, const ChangeRequest& request,
                                         const ReviewedPreview& review) {
  // The review is copied into an optional that is therefore set, even when its fields still hold
  // their defaults of 0 and an empty text; the writer then gets those as the expected values.
  return preview_or_apply(store, root, request, review);
}

// `kind` is compared as exact text. "edit" and "work_edit" both reach the last branch, since both
// are written as host saves. The key is looked up only with the writer that `kind` selects, so it
// must be the kind the change was submitted under.
core::Result<ChangeOutcome> inspect_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key) {
  if (kind == "batch") {
    KIV_TRY_ASSIGN(batch::BatchResponse seen, batch::inspect_batch(store, root, request_key));
    return outcome_of(std::move(seen));
  }
  if (kind == "create") {
    KIV_TRY_ASSIGN(work_create::CreationOutcome seen,
                   work_create::inspect_creation(store, root, request_key));
    return outcome_of(std::move(seen));
  }
  KIV_TRY_ASSIGN(core::Json seen, host_save::inspect_host_save(store, root, request_key));
  // The host save inspection returns bare JSON, not an outcome, so the view is wrapped here with a
  // default completion.
  return ChangeOutcome{std::move(seen), {}};
}

// Chooses the writer by the same rule as `inspect_change`, and the two must stay in step so that a
// change is recovered by the writer that reports its status. `expected_revision` goes to the
// writer unchanged.
core::Result<ChangeOutcome> recover_change(store::opening::StoreHandle& store,
                                           const std::filesystem::path& root, std::string_view kind,
                                           const std::string& request_key, uint64_t expected_revision) {
  if (kind == "batch") {
    KIV_TRY_ASSIGN(batch::BatchResponse done,
                   batch::recover_batch(store, root, request_key, expected_revision));
    return outcome_of(std::move(done));
  }
  if (kind == "create") {
    KIV_TRY_ASSIGN(work_create::CreationOutcome done,
                   work_create::recover_creation(store, root, request_key, expected_revision));
    return outcome_of(std::move(done));
  }
  // Unlike the inspection, the recovery returns a full outcome, so its completion is passed on to
  // the caller.
  KIV_TRY_ASSIGN(host_save::HostSaveOutcome done,
                 host_save::recover_host_save(store, root, request_key, expected_revision));
  return outcome_of(std::move(done));
}

}  // namespace kiv::runtime::reviewed_change
