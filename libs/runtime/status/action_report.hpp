// The action view of `kiv status`: for a selection of work, what an agent can
// do next and why. Every selected open work item lands in exactly one queue
// bucket: `current` (it or its session owns it), `ready` (claimable),
// `waiting` (a user reply, an unfinished execution or prerequisite) or
// `blocked`. Buckets are navigation, never permission to execute nor proof of
// completion. One guidance for the selection, its share of the organization
// diagnosis, the completion history and the pending runtime findings come
// with them; an optional queue page returns any bucket page by page. Reads
// only: the store's records and the inputs, never a worker process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/status/status_summary.hpp"

namespace kiv::runtime::status {

// One page of one bucket ("current", "ready", "waiting", "blocked") or of all four ("all").
struct QueueRequest {
  std::string queue;
  uint64_t offset = 0;
  uint64_t limit = 0;  // 1..100
};

// The four buckets' entries (JSON arrays), in the order current, ready, waiting, blocked.
using QueueBuckets = std::array<core::Json, 4>;

// The entry at a position of a bucket (0 current .. 3 blocked), built when a page shows it.
using QueueEntry = std::function<core::Result<core::Json>(size_t bucket, size_t index)>;

// The page {queue, offset, limit, total, has_more, items}, each item a copy
// of its entry with `queue` naming its bucket. InvalidInput "queue must be
// all/current/ready/waiting/blocked; limit must be 1..100".
core::Result<core::Json> build_queue_page(const QueueBuckets& buckets, std::string_view queue,
                                          uint64_t offset, uint64_t limit);

// Every gap that leaves the context of one of the open items incomplete, as `{code, detail, target}`, in the
// words its compile gives, each once: the gaps of a decision or a rule itself under its key (a decision's
// "decision_unresolved", a hard rule's or one without severity "hard_rule_unresolved"), then those of an
// item's own paths or tags under the item's key. `work_items`: every active item of the project, which a
// repair that names the open work reads. The details are not screened: listed_context_gaps does that.
core::Json context_gaps(store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
                        const WorkItems& work_items,
                        const std::vector<const store::projection::ProjectedWorkItem*>& open_items);
// The first `cap` gaps, each detail the classifier flags withheld whole.
core::Json listed_context_gaps(core::Json gaps, size_t cap);

// The report, with `page` only when a queue page was asked for. The
// selection's errors, any store read's, or the queue error (which replaces a
// report built otherwise); no partial report.
core::Result<core::Json> build_action_report(const StatusInputs& inputs,
                                             const std::optional<QueueRequest>& queue);

}  // namespace kiv::runtime::status
