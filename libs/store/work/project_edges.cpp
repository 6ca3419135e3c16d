/*
 * Reads a project's active edges once into a compact form that several listings can share, and
 * answers the goal-support listing from it. Kinds, relations and source ids repeat a lot, so each
 * is stored as a small number, while ids, keys and source references lie end to end in one string
 * and are addressed by offset and length. When a row does not fit the strict form, read still
 * succeeds but returns an object marked as not regular and holding no rows. A caller therefore has
 * to check regular() first and otherwise run the listing's own query, as list_goal_support_heads
 * does.
 */
#include "store/work/project_edges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/cross_check.hpp"
#include "core/ulid.hpp"

namespace kiv::store::work {

namespace {

// The table is scanned page by page in row order: through an index each row would cost a seek.
const std::string& edges_sql() {
  // The reader takes cells by position, so the column order here is fixed: 0 to 5 are the texts, 6
  // and 7 the integers, 8 the source id and 9 the reference. There is no ORDER BY, so anything
  // that needs an order has to sort.
  static const std::string sql =
      "SELECT id,from_kind,from_key,relation,to_kind,to_key,required,revision,source_id,source_ref_json "
      "FROM edges NOT INDEXED WHERE project_id=?1 AND active=1";
  return sql;
}

// Inactive sources are read too, so that an edge from one can be told from an edge whose source is
// gone.
const std::string& sources_sql() {
  static const std::string sql = "SELECT id,active FROM sources WHERE project_id=?1";
  return sql;
}

}  // namespace

// Returns the number of a word, adding the word when it is new. Neighbouring rows often repeat a
// word, so the last answer is tried before the index; UINT32_MAX in last_ means there is none yet.
// The index is given a way to turn a number back into its word, so words_ has to hold each added
// word at the position its number names.
uint32_t ProjectEdges::Words::number(std::string_view word) {
  if (last_ != UINT32_MAX && words_[last_] == word) return last_;
  auto [number, added] = index_.insert(word, [this](uint32_t n) { return std::string_view(words_[n]); });
  if (added) words_.emplace_back(word);
  last_ = number;
  return number;
}

core::Result<std::shared_ptr<const ProjectEdges>> ProjectEdges::read(sqlite::Connection& connection,
                                                                     const std::string& project_id) {
  auto edges = std::make_shared<ProjectEdges>();
  // Drops the rows and texts gathered so far, so a half-read project can't be taken for a whole
  // one. This is a normal result; errors from the database go back through KIV_TRY_ASSIGN instead.
  const auto irregular = [&] {
    edges->rows_ = {};
    edges->texts_ = {};
    edges->regular_ = false;
    return std::shared_ptr<const ProjectEdges>(edges);
  };
  // The state of each source of the project; a row may name one that is gone.
  std::vector<std::pair<std::string, SourceState>> known;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(sources_sql(), project_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      const std::optional<std::string_view> id = rows.text_cell(0);
      const std::optional<int64_t> active = rows.integer_cell(1);
      // An active flag the table's check refuses is no state the readers agree on.
      if (!id || !active || (*active != 0 && *active != 1)) return irregular();
      known.emplace_back(*id, *active == 1 ? SourceState::Active : SourceState::Inactive);
    }
  }

  // Appends a text and records where it lies. Offsets stay valid when the string grows and moves,
  // which pointers would not. If the first row has a 26-character id and the keys W1 and W2, they
  // are recorded as {0,26}, {26,2} and {28,2}. Returns false when the total would no longer fit 32
  // bits.
  const auto keep = [&](std::string_view text, Text& out) {
    std::string& texts = edges->texts_;
    if (texts.size() + text.size() > std::numeric_limits<uint32_t>::max()) return false;
    out = Text{static_cast<uint32_t>(texts.size()), static_cast<uint32_t>(text.size())};
    texts.append(text);
    return true;
  };
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(edges_sql(), project_id));
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    std::optional<std::string_view> cells[6];
    for (int c = 0; c < 6; ++c) cells[c] = rows.text_cell(c);
    const std::optional<int64_t> required = rows.integer_cell(6);
    const std::optional<int64_t> revision = rows.integer_cell(7);
    const std::optional<std::string_view> source_id = rows.text_cell(8);
    // The tests for absent cells come first, since the later ones dereference the values. A
    // negative revision is refused because the cast to uint64_t below would turn it into a huge
    // number.
    if (!std::ranges::all_of(cells, [](const auto& cell) { return cell.has_value(); }) || !required ||
        !revision || !source_id || (*required != 0 && *required != 1) || *revision < 0 ||
        !core::ulid::is_valid(*cells[0]))
      return irregular();
    Stored& row = edges->rows_.emplace_back();
    row.from_kind = edges->from_kinds_.number(*cells[1]);
    row.relation = edges->relations_.number(*cells[3]);
    row.to_kind = edges->to_kinds_.number(*cells[4]);
    row.source = edges->sources_.number(*source_id);
    // Numbers are given out in order from 0, so a source's number equals the count of states just
    // when the source is new. The search through the known sources thus runs once per distinct
    // source, not once per row.
    if (row.source == edges->source_states_.size()) {
      SourceState state = SourceState::Missing;
      for (const auto& [id, known_state] : known)
        if (id == *source_id) state = known_state;
      edges->source_states_.push_back(state);
    }
    row.required = *required == 1;
    row.revision = static_cast<uint64_t>(*revision);
    if (!keep(*cells[0], row.id) || !keep(*cells[2], row.from_key) || !keep(*cells[5], row.to_key))
      return irregular();
    // References are kept for required dependencies alone, whatever the state of their source,
    // which saves space for the other rows. The condition has to match is_required_dependency, or
    // a row that passes there would come without its reference.
    if (row.required && *cells[3] == "depends_on" && *cells[1] == "work_item" && *cells[4] == "work_item") {
      const std::optional<std::string_view> ref = rows.text_cell(9);
      if (!ref || !keep(*ref, row.source_ref)) return irregular();
    }
  }
  return std::shared_ptr<const ProjectEdges>(std::move(edges));
}

// Puts row `i` back together from its numbers and offsets. `i` has to be below the number of
// stored rows; nothing checks it here.
ProjectEdges::Row ProjectEdges::row(size_t i) const {
  const Stored& s = rows_[i];
  return Row{.id = text(s.id),
             .from_kind = from_kinds_[s.from_kind],
             .from_key = text(s.from_key),
             .relation = relations_[s.relation],
             .to_kind = to_kinds_[s.to_kind],
             .to_key = text(s.to_key),
             .source_id = sources_[s.source],
             .required = s.required,
             .revision = s.revision,
             .source = source_states_[s.source],
             .source_ref = text(s.source_ref)};
}

bool ProjectEdges::is_required_dependency(const Row& row) {
  return row.required && row.relation == "depends_on" && row.from_kind == "work_item" &&
         row.to_kind == "work_item";
}

// Takes the supports edges from work items to goals whose source is active; a source that is
// inactive or missing excludes the edge. The heads own copies of their strings, so they may
// outlive this object.
std::vector<WorkEdgeHead> ProjectEdges::goal_support_heads() const {
  std::vector<WorkEdgeHead> heads;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row r = row(i);
    if (r.source != SourceState::Active || r.relation != "supports" || r.from_kind != "work_item" ||
        r.to_kind != "goal")
      continue;
    heads.push_back(WorkEdgeHead{.id = std::string(r.id),
                                 .from_key = std::string(r.from_key),
                                 .to_key = std::string(r.to_key),
                                 .required = r.required,
                                 .revision = r.revision});
  }
  // Rows mostly come in key order already.
  const auto order = [](const WorkEdgeHead& a, const WorkEdgeHead& b) {
    if (a.from_key != b.from_key) return a.from_key < b.from_key;
    if (a.to_key != b.to_key) return a.to_key < b.to_key;
    // The id breaks ties between edges that join the same two keys, so the order does not depend
    // on how the rows were scanned.
    return a.id < b.id;
  };
  if (!std::ranges::is_sorted(heads, order)) std::ranges::sort(heads, order);
  return heads;
}

// `shared` may be null; then, or when it is not regular, the listing's own query answers.
core::Result<std::vector<WorkEdgeHead>> list_goal_support_heads(opening::StoreHandle& store,
                                                                const std::string& project_id,
                                                                const ProjectEdges* shared) {
  if (shared && shared->regular()) {
    std::vector<WorkEdgeHead> heads = shared->goal_support_heads();
    // In builds with cross-checks on, the same listing is also read by its own query, and the two
    // have to agree in order and content. If that query fails, the comparison is skipped and the
    // shared answer stands.
    if constexpr (core::kCrossCheck) {
      // The listing's own query fails on a source reference it cannot decode, which no head shows.
      if (auto listed = list_goal_support_edges(store, project_id)) {
        if (!std::ranges::equal(heads, *listed, [](const WorkEdgeHead& a, const WorkEdge& b) {
              return a == static_cast<const WorkEdgeHead&>(b);
            }))
          core::cross_check_failed(
              "the goal-support edges",
              fmt::format("{} taken from the project's edges, {} listed", heads.size(), listed->size()));
      }
    }
    return heads;
  }
  KIV_TRY_ASSIGN(std::vector<WorkEdge> listed, list_goal_support_edges(store, project_id));
  // Each listed edge is cut down to its WorkEdgeHead base, so both paths return the same type.
  return std::vector<WorkEdgeHead>(listed.begin(), listed.end());
}

}  // namespace kiv::store::work
