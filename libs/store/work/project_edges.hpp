// One read of a project's active edges, shared by the readers of one status
// that would each read them again: the readiness listing, the goal links of
// the organization diagnosis and the runtime audit's check of required edges.
// Each reader finds here exactly the rows its own query selects, in the
// table's row order: the edge's id, kinds, keys, flags and revision, and the
// state of the source it names. A source reference is kept only as its text,
// and only for the required dependency edges, whose graphs a listing may
// build; nothing here decodes one, so an answer decodes only the references
// it shows.
//
// A row that holds what no projection writes (an id that is no ULID, a flag
// that is neither 0 nor 1, a negative revision) makes the read irregular:
// every reader then runs its own query instead, which names the fault as it
// always has. Reads only, inside the caller's transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/hash_index.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::store::work {

class ProjectEdges {
 public:
  // The source an edge names: no row of the project, a row with active=0, or an active one.
  enum class SourceState : uint8_t { Missing, Inactive, Active };

  struct Row {
    std::string_view id;
    std::string_view from_kind;
    std::string_view from_key;
    std::string_view relation;
    std::string_view to_kind;
    std::string_view to_key;
    std::string_view source_id;
    bool required = false;
    uint64_t revision = 0;
    SourceState source = SourceState::Missing;
    std::string_view source_ref;  // the reference's JSON text; empty unless a required dependency
  };

  // Every edge of the project with active=1, whatever its source, in row order.
  static core::Result<std::shared_ptr<const ProjectEdges>> read(sqlite::Connection& connection,
                                                                const std::string& project_id);

  // False when some row holds what no projection writes; the rows are then empty.
  bool regular() const { return regular_; }
  size_t size() const { return rows_.size(); }
  Row row(size_t i) const;

  // Whether the row is one readiness counts: a required depends_on edge from a work item to a work item.
  static bool is_required_dependency(const Row& row);
  // The heads of what list_goal_support_edges lists: the supports edges from a work item to a goal
  // of an active source, by from_key, to_key and id.
  std::vector<WorkEdgeHead> goal_support_heads() const;

 private:
  struct Text {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct Stored {
    Text id;
    Text from_key;
    Text to_key;
    Text source_ref;
    uint32_t from_kind = 0;  // into from_kinds_, and so on
    uint32_t relation = 0;
    uint32_t to_kind = 0;
    uint32_t source = 0;
    uint64_t revision = 0;
    bool required = false;
  };
  // The distinct texts of one column, numbered as they are met; rows mostly repeat the previous row's.
  class Words {
   public:
    uint32_t number(std::string_view word);
    const std::string& operator[](uint32_t n) const { return words_[n]; }

   private:
    std::vector<std::string> words_;
    core::HashIndex index_;
    uint32_t last_ = UINT32_MAX;
  };

  std::string_view text(Text t) const { return std::string_view(texts_).substr(t.at, t.size); }

  std::vector<Stored> rows_;
  std::string texts_;  // ids, keys and references, one after another
  Words from_kinds_;
  Words relations_;
  Words to_kinds_;
  Words sources_;
  std::vector<SourceState> source_states_;  // by the number of the source's id
  bool regular_ = true;
};

// The heads of the goal-support edges as list_goal_support_edges lists them: from `shared`, the
// project's edges read in this read, when it is regular; else by that listing, with its errors.
core::Result<std::vector<WorkEdgeHead>> list_goal_support_heads(opening::StoreHandle& store,
                                                                const std::string& project_id,
                                                                const ProjectEdges* shared);

}  // namespace kiv::store::work
