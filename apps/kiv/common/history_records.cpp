/*
 * Reads a catalog cursor back from text and writes an event query as the JSON that a history page
 * echoes. The query's keys are fixed, and an absent cursor shows as null. Only the branch member
 * changes its shape, since it carries an id for a single branch alone.
 */
#include "kiv/common/history_records.hpp"

#include "kiv/common/event_view.hpp"

namespace kiv::cli::inline common {

using core::Json;

core::Result<store::catalog::CatalogCursor> read_catalog_cursor(std::string_view text) {
  auto cursor = core::codec::read_text<store::catalog::CatalogCursor>(text);
  // The reader's own error is dropped, so bad syntax, an extra member and an unknown kind all give
  // this one message.
  if (!cursor) return core::fail(core::Error::invalid_input("invalid catalog cursor JSON"));
  return std::move(*cursor);
}

namespace {

Json branch_filter_json(const store::catalog::BranchFilter& filter) {
  using Mode = store::catalog::BranchFilter::Mode;
  switch (filter.mode) {
    case Mode::Main:
      return Json{{"scope", "main"}};
    case Mode::Branch:
      return Json{{"id", filter.branch_id}, {"scope", "branch"}};
    case Mode::Any:
      break;
  }
  // Any breaks out to here instead of returning in the switch, so a mode that matches no case also
  // has a return value.
  return Json{{"scope", "any"}};
}

}  // namespace

Json history_query_json(const store::catalog::EventPageQuery& query) {
  return Json{{"after_revision", query.after_revision},
              {"branch", branch_filter_json(query.branch)},
              {"cursor", query.cursor ? core::codec::to_json(*query.cursor) : Json(nullptr)},
              {"event_type", value_or_null(query.event_type)},
              {"importance", value_or_null(query.importance)},
              {"limit", query.limit},
              {"session_id", value_or_null(query.session_id)},
              {"source_id", value_or_null(query.source_id)},
              {"through_revision", value_or_null(query.through_revision)},
              {"work_item_id", value_or_null(query.work_item_id)}};
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
