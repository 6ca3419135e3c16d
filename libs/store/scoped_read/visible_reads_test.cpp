/*
 * Runs scoped reads against a store where workstream A owns W1 and W3 and B owns W2, with one
 * event per work item at revisions 1 to 3. The fixture tests check that hidden and missing objects
 * are denied alike and that pages continue only under the scope that made them. The last test
 * needs no store and checks how the two cursor records read and write JSON.
 */
#include "store/scoped_read/visible_reads.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "store/catalog/paging_cursors.hpp"
#include "store/opening/store_open.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::scoped_read {
namespace {

using catalog::CatalogKind;
using catalog::CatalogScope;
using workstream::testing::exec_ok;
using workstream::testing::id26;

class VisibleReadsTest : public workstream::testing::WorkstreamStore {
 protected:
  // W3 has to exist before the second declaration assigns it. Giving A two items is what makes a
  // page of one leave a continuation, and B's event falls between A's two in revision order.
  void SetUp() override {
    WorkstreamStore::SetUp();
    declare_two();
    add_work(W3, "w3");
    ASSERT_TRUE(declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, B}, {W3, A}}));
    add_event(E1, W1, 1);
    add_event(E2, W2, 2);
    add_event(E3, W3, 3);
  }
  void add_event(const std::string& id, const std::string& work, int64_t revision) {
    // The revision is bound twice, also as created_at, so both orders agree. No session is set, so
    // visibility follows the work item's owner.
    exec_ok(
        c(),
        "INSERT INTO events(id,project_id,work_item_id,event_type,importance,payload_json,project_revision,"
        "created_at) VALUES(?1,?2,?3,'work.note','normal','{}',?4,?4)",
        id, P, work, revision);
  }
  // The permission lists both workstreams, so the denials in these tests come from the scope that
  // was opened and not from a missing grant.
  ScopedRead read_of(const std::string& workstream) {
    ReadPermission permission{P, "client", {{A, 1, true, false, false}, {B, 1, true, false, false}}};
    auto read =
        open_scoped_read(store, P, permission, {.workstream = workstream}, opening::memory_copy_limit());
    // EXPECT is used because gtest's ASSERT macros return without a value and so need a void
    // function.
    EXPECT_TRUE(read) << read.error().display();
    return std::move(*read);
  }
  static std::string code(const core::Error& e) { return core::render_report(e).code; }

  const std::string W3 = id26("0W3");
  const std::string E1 = id26("0E1");
  const std::string E2 = id26("0E2");
  const std::string E3 = id26("0E3");
};

TEST_F(VisibleReadsTest, AnObjectOutsideTheScopeReadsAsAMissingOne) {
  ScopedRead alpha = read_of(A);
  auto own = visible_event(alpha, E1);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->id, E1);
  // E2 exists but belongs to B, while the other id was never added; both must give the same code.
  for (const std::string& id : {E2, id26("0E9")}) {
    auto other = visible_event(alpha, id);
    ASSERT_FALSE(other);
    EXPECT_EQ(code(other.error()), "WorkstreamAccessDenied") << other.error().display();
  }
  // Maps a success to the word "read", so an unexpected success shows as a plain mismatch and
  // error() is not called on a result that has none.
  auto failure = [](const auto& result) { return result ? std::string("read") : code(result.error()); };
  EXPECT_EQ(failure(visible_checkpoint(alpha, id26("0C1"))), "WorkstreamAccessDenied");
  EXPECT_EQ(failure(visible_artifact(alpha, id26("0R1"))), "WorkstreamAccessDenied");
  EXPECT_EQ(failure(visible_evidence(alpha, "E-1")), "WorkstreamAccessDenied");
}

TEST_F(VisibleReadsTest, CatalogPagesContinueOnlyInTheScopeThatMadeThem) {
  ScopedRead alpha = read_of(A);
  auto first = checked_object_catalog(alpha, CatalogKind::Work, CatalogScope::Active, std::nullopt, 1);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->next_cursor);
  // The store's own cursor must be gone from the page, leaving the bound one as the only way to
  // continue.
  EXPECT_FALSE(first->page.next_cursor);
  EXPECT_EQ(first->next_cursor->scope_binding, alpha.scope_digest);
  auto second = checked_object_catalog(alpha, CatalogKind::Work, CatalogScope::Active, first->next_cursor, 1);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(second->next_cursor);
  ASSERT_EQ(first->page.items.size() + second->page.items.size(), 2u);
  // The total counts W1 and W3 but not B's W2, so the count does not give away hidden work.
  EXPECT_EQ(second->page.total, 2u);

  // The kind is refused before the cursor is looked at.
  ScopedCatalogCursor foreign = *first->next_cursor;
  foreign.scope_binding = "elsewhere";
  auto source = checked_object_catalog(alpha, CatalogKind::Source, CatalogScope::Active, foreign, 1);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().display(),
            "operation is not implemented: whole-source catalogs require project-level access");

  ScopedCatalogCursor later = *first->next_cursor;
  later.version = 2;
  // Keeps alpha's own version and binding, so only the hidden position can cause the refusal.
  ScopedCatalogCursor hidden = *first->next_cursor;
  hidden.cursor.after_id = W2;
  ScopedRead beta = read_of(B);
  // Each case breaks one condition: a foreign binding, another version, a hidden position, and an
  // unaltered cursor from alpha given to beta's read.
  for (auto [read, cursor] : {std::pair{&alpha, foreign}, std::pair{&alpha, later}, std::pair{&alpha, hidden},
                              std::pair{&beta, *first->next_cursor}}) {
    auto refused = checked_object_catalog(*read, CatalogKind::Work, CatalogScope::Active, cursor, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code(refused.error()), "WorkstreamAccessDenied") << refused.error().display();
  }
}

TEST_F(VisibleReadsTest, EventPagesListTheScopeAndCheckTheirFiltersAndCursors) {
  ScopedRead alpha = read_of(A);
  catalog::EventPageQuery query;
  query.limit = 1;
  auto first = list_visible_events(alpha, query, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->page.events.size(), 1u);
  EXPECT_EQ(first->page.events[0].id, E1);
  ASSERT_TRUE(first->next_cursor);
  auto second = list_visible_events(alpha, query, first->next_cursor);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->page.events.size(), 1u);
  // E2 at revision 2 lies between the two pages and is passed over without leaving a gap or a
  // short page.
  EXPECT_EQ(second->page.events[0].id, E3);

  // The position is a genuine one from the first page; it is refused only because it arrives
  // without its binding.
  catalog::EventPageQuery unbound = query;
  unbound.cursor = first->next_cursor->cursor;
  auto raw = list_visible_events(alpha, unbound, std::nullopt);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().display(), "invalid input: scoped reads require a scope-bound event cursor");

  catalog::EventPageQuery other_work = query;
  other_work.work_item_id = W2;
  ScopedEventCursor foreign = *first->next_cursor;
  foreign.scope_binding = read_of(B).scope_digest;
  // The first pair fails on the filter, since W2 is not alpha's and its only event is hidden. The
  // second has an acceptable query and fails on the binding to B's digest.
  for (auto [q, cursor] : {std::pair{other_work, std::optional<ScopedEventCursor>()},
                           std::pair{query, std::optional(foreign)}}) {
    auto refused = list_visible_events(alpha, q, cursor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code(refused.error()), "WorkstreamAccessDenied") << refused.error().display();
  }
}

TEST(ScopedCursorRecords, OnlyTheEventPositionPassesOverKeysItDoesNotName) {
  const std::string id = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
  const core::Json event{{"project_id", id}, {"project_revision", 3}, {"created_at", -5}, {"event_id", id}};
  const core::Json catalog{{"version", 1},   {"project_id", id}, {"project_revision", 3},
                           {"kind", "work"}, {"scope", "all"},   {"after_id", id}};
  auto bound = [](core::Json inner) {
    return core::Json{{"version", 1}, {"scope_binding", "b"}, {"cursor", std::move(inner)}};
  };
  // An extra key inside the event position is accepted but not kept: writing the record back gives
  // the JSON without the note.
  core::Json noted_event = event;
  noted_event["note"] = "x";
  auto read = core::codec::read<ScopedEventCursor>(bound(noted_event));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(core::codec::to_json(*read), bound(event));

  core::Json noted_catalog = catalog;
  noted_catalog["note"] = "x";
  core::Json noted_outer = bound(event);
  noted_outer["note"] = "x";
  // A revision of -1 is refused, although the same record was read above with a created_at of -5,
  // so only the revision has to be non-negative here.
  core::Json negative = event;
  negative["project_revision"] = -1;
  EXPECT_FALSE(core::codec::read<ScopedCatalogCursor>(bound(noted_catalog)));
  EXPECT_FALSE(core::codec::read<ScopedEventCursor>(noted_outer));
  EXPECT_FALSE(core::codec::read<ScopedEventCursor>(bound(negative)));
  core::Json bad_id = catalog;
  bad_id["after_id"] = "not-an-id";
  EXPECT_FALSE(core::codec::read<ScopedCatalogCursor>(bound(bad_id)));
  auto written = core::codec::read<ScopedCatalogCursor>(bound(catalog));
  ASSERT_TRUE(written) << written.error().display();
  // Compares the compact text, so the written form is checked and not just the decoded fields.
  EXPECT_EQ(core::json::compact(core::codec::to_json(*written)), core::json::compact(bound(catalog)));
}

}  // namespace
}  // namespace kiv::store::scoped_read
