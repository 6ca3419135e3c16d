/*
 * Tests the workstream rules by building records that pass, changing what a case is about and
 * comparing the error's kind or its exact text. The helpers agree on the project "proj", so their
 * records fit together until a test changes one. Several cases break more than one rule at once,
 * which fixes the order in which the rules are judged as well as the rules themselves.
 */
#include "core/workstream/workstream_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/ulid.hpp"

namespace kiv::core::workstream {
namespace {

using K = WorkstreamErrorKind;
// The three ids differ in their last character. None of the catalogs below contains kC, so it
// stands for an unknown workstream.
const std::string kA = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
const std::string kB = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
const std::string kC = "01ARZ3NDEKTSV4RRFFQ69G5FA3";

// Active and without goals or contracts, so the result is valid whenever the id, key and version
// are.
Workstream ws(std::string id, std::string key, uint64_t version = 1) {
  return Workstream{std::move(id), "proj", std::move(key), "Title", WorkstreamState::Active, version, {}, {}};
}

// Version 1 is the one that the catalog check accepts, and no legacy default is set.
WorkstreamCatalog catalog(std::vector<Workstream> w) {
  return WorkstreamCatalog{1, "proj", std::nullopt, std::move(w)};
}

// Read is on, write is off unless asked for, and other stays off.
ScopeGrant scope(std::string id, uint64_t version = 1, bool write = false) {
  return ScopeGrant{std::move(id), version, true, write, false};
}

ReadGrant grant(std::vector<ScopeGrant> scopes) {
  return ReadGrant{"proj", "client-a", std::move(scopes)};
}

// A kind no rule gives, for an error that is not a workstream error.
K kind_of(const Error& e) {
  auto* w = e.details<WorkstreamError>();
  return w ? w->kind : static_cast<K>(0xff);
}
K kind_of(const Status& s) {
  // Reads error() without testing the status, so it is meant for calls expected to fail.
  return kind_of(s.error());
}
template <class T>
K kind_of(const Result<T>& s) {
  return kind_of(s.error());
}

TEST(WorkstreamDefinition, Table) {
  const std::string reason =
      "invalid workstream definition: identity, key, title, authority version or references are invalid";
  // Starts from a valid definition for each call, so one case's change cannot leak into the next.
  auto with = [](auto change) {
    Workstream w = ws(kA, "core.v1_x-y");
    change(w);
    return workstream::validate_workstream(w);
  };
  // The unchanged record has to pass, or the failures below would prove nothing about the changes.
  EXPECT_TRUE(with([](Workstream&) {}));
  // The limits themselves are allowed: 512 bytes of title and 128 of key. The bad list holds 513
  // and 129.
  EXPECT_TRUE(with([](Workstream& w) { w.title = std::string(512, 't'); }));
  EXPECT_TRUE(with([](Workstream& w) { w.external_key = std::string(128, 'k'); }));
  EXPECT_TRUE(with([](Workstream& w) { w.goal_keys = {"G-1", "G-2"}; }));
  const std::vector<std::function<void(Workstream&)>> bad{
      [](Workstream& w) { w.id = "00000000000000000000000000"; },
      [](Workstream& w) { w.external_key = "-core"; },
      [](Workstream& w) { w.external_key = ".core"; },
      [](Workstream& w) { w.external_key = "co re"; },
      [](Workstream& w) { w.external_key = "c\xC3\xA9"; },
      [](Workstream& w) { w.external_key = std::string(129, 'k'); },
      [](Workstream& w) { w.title = "Title "; },
      [](Workstream& w) { w.title = "Ti\ntle"; },
      [](Workstream& w) { w.title = std::string(513, 't'); },
      [](Workstream& w) { w.project_id = ""; },
      [](Workstream& w) { w.authority_version = 0; },
      [](Workstream& w) {
        w.goal_keys = {"G", "G"};
      },
      [](Workstream& w) { w.acceptance_contracts = std::vector<std::string>(257, "x"); },
  };
  // The cases share one reason text, so the index is what identifies the one that failed.
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(with(bad[i]).error().display(), reason) << i;
}

TEST(WorkstreamCatalogRules, BoundsDuplicatesAndBindings) {
  const std::string bounded =
      "invalid workstream definition: catalog requires a project and a bounded nonempty scope set";
  auto two = catalog({ws(kA, "a"), ws(kB, "b")});
  EXPECT_TRUE(workstream::validate_workstream_catalog(two));

  auto v2 = two;
  v2.version = 2;
  EXPECT_EQ(workstream::validate_workstream_catalog(v2).error().display(),
            "unsupported workstream catalog version 2");
  EXPECT_EQ(workstream::validate_workstream_catalog(catalog({})).error().display(), bounded);

  std::vector<Workstream> many;
  // Ids and keys have to be distinct throughout, because the list is later expected to pass the
  // duplicate check. 4097 entries are one over the limit.
  for (int i = 0; i < 4097; ++i) many.push_back(ws(ulid::generate(1000 + i), "k" + std::to_string(i)));
  EXPECT_EQ(workstream::validate_workstream_catalog(catalog(many)).error().display(), bounded);
  // Dropping one entry leaves exactly 4096, which is still accepted.
  many.pop_back();
  EXPECT_TRUE(workstream::validate_workstream_catalog(catalog(many)));

  // Here the key repeats under two ids, and in the next check the id repeats under two keys.
  EXPECT_EQ(workstream::validate_workstream_catalog(catalog({ws(kA, "a"), ws(kB, "a")})).error().display(),
            "invalid workstream definition: duplicate workstream identity or key");
  EXPECT_EQ(workstream::validate_workstream_catalog(catalog({ws(kA, "a"), ws(kA, "b")})).error().display(),
            "invalid workstream definition: duplicate workstream identity or key");

  auto other = two;
  // The entry stays valid on its own, so the error comes from comparing it with the catalog's
  // project.
  other.workstreams[1].project_id = "elsewhere";
  EXPECT_EQ(kind_of(workstream::validate_workstream_catalog(other)), K::BindingMismatch);

  auto legacy = two;
  legacy.legacy_default = kC;
  EXPECT_EQ(workstream::validate_workstream_catalog(legacy).error().display(),
            "invalid workstream definition: legacy default is not a declared workstream");
  // kB is the second entry, so the default need not be the first one.
  legacy.legacy_default = kB;
  EXPECT_TRUE(workstream::validate_workstream_catalog(legacy));
}

TEST(WorkstreamOwnershipRules, ExactlyOneOwnerForDeclaredWork) {
  auto c = catalog({ws(kA, "a"), ws(kB, "b")});
  auto own = [](std::string ws_id, std::string work) {
    return WorkstreamOwnership{std::move(ws_id), "proj", std::move(work)};
  };
  EXPECT_TRUE(workstream::validate_workstream_ownership(c, {"w1", "w2"}, {own(kA, "w1"), own(kB, "w2")}));
  // The repeated declaration is found before the ownership list is looked at.
  EXPECT_EQ(workstream::validate_workstream_ownership(c, {"w1", "w1"}, {own(kA, "w1")}).error().display(),
            "invalid workstream definition: invalid work identity set");
  // Both entries are sound on their own; the second one fails because w1 already has an owner.
  EXPECT_EQ(
      workstream::validate_workstream_ownership(c, {"w1"}, {own(kA, "w1"), own(kB, "w1")}).error().display(),
      "invalid workstream definition: work must have exactly one owning workstream");
  // w2 is declared but has no owner, so the two sets differ.
  EXPECT_EQ(workstream::validate_workstream_ownership(c, {"w1", "w2"}, {own(kA, "w1")}).error().display(),
            "invalid workstream definition: ownership must cover exactly the declared work set");
  // The work item is covered, but its owner is looked up first and is not in the catalog.
  EXPECT_EQ(kind_of(workstream::validate_workstream_ownership(c, {"w1"}, {own(kC, "w1")})), K::Unavailable);
  EXPECT_EQ(kind_of(workstream::check_ownership_entry(c, WorkstreamOwnership{kA, "other", "w1"})),
            K::BindingMismatch);
}

TEST(ReadGrantRules, WriteImpliesRead) {
  EXPECT_TRUE(workstream::validate_read_permission(grant({})));
  // The flags are read, write and other in that order, so this scope allows writing without
  // reading.
  ScopeGrant write_only{kA, 1, false, true, false};
  EXPECT_EQ(
      workstream::validate_read_permission(grant({write_only})).error().display(),
      "invalid workstream definition: invalid permission identity, duplicate scope or incomplete read grant");
  EXPECT_FALSE(workstream::validate_read_permission(grant({scope(kA), scope(kA)})));
  EXPECT_FALSE(workstream::validate_read_permission(grant({scope(kA, 0)})));
}

TEST(ScopedRead, AuthorizationOrder) {
  // kA is at version 4 while its scope is at 3. kB has matching versions and a write right but is
  // paused below, so each workstream runs into a different rule.
  auto c = catalog({ws(kA, "a", 4), ws(kB, "b")});
  c.workstreams[1].state = WorkstreamState::Paused;
  auto g = grant({scope(kA, 3), scope(kB, 1, true)});
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(g, c, kA, AccessKind::Read)), K::StaleAuthority);
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(g, c, kB, AccessKind::Write)), K::Inactive);
  EXPECT_TRUE(workstream::authorize_scoped_read(g, c, kB, AccessKind::Read));
  // kC is in neither the grant nor the catalog, and the grant is asked first. The next check gives
  // it a scope, which lets the lookup reach the catalog and report Unavailable.
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(g, c, kC, AccessKind::Read)), K::AccessDenied);
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(grant({scope(kC)}), c, kC, AccessKind::Read)),
            K::Unavailable);
  // The scope for kA is stale as well, but the missing right is judged before the version.
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(g, c, kA, AccessKind::Other)), K::AccessDenied);
  auto foreign = g;
  // The same read of kB passed above, so the project comparison alone causes this denial.
  foreign.project_id = "elsewhere";
  EXPECT_EQ(kind_of(workstream::authorize_scoped_read(foreign, c, kB, AccessKind::Read)), K::AccessDenied);

  // Authorization judges the grant first; the plan judges the catalog first.
  auto bad_grant = grant({ScopeGrant{kA, 4, false, true, false}});
  // The grant has write without read and the catalog a wrong version, so the error shows which
  // record was judged first.
  auto bad_catalog = c;
  bad_catalog.version = 2;
  EXPECT_EQ(
      workstream::authorize_scoped_read(bad_grant, bad_catalog, kA, AccessKind::Read).error().display(),
      "invalid workstream definition: invalid permission identity, duplicate scope or incomplete read grant");
  EXPECT_EQ(workstream::plan_scoped_read(bad_catalog, bad_grant, {}).error().display(),
            "unsupported workstream catalog version 2");
}

TEST(ScopedRead, PlanBasis) {
  auto c = catalog({ws(kA, "a"), ws(kB, "b")});
  auto both = grant({scope(kA), scope(kB)});
  auto plan = [&](const ReadGrant& g, ScopedReadRequest r) { return workstream::plan_scoped_read(c, g, r); };

  // Two workstreams are readable and nothing points to either, so the plan asks for a scope
  // instead of taking the first.
  auto required = plan(both, {});
  EXPECT_EQ(kind_of(required), K::ScopeRequired);
  EXPECT_EQ(required.error().code(), "WorkstreamScopeRequired");

  auto sole = plan(grant({scope(kB)}), {});
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->basis, ReadBindingBasis::SoleGrant);
  EXPECT_EQ(sole->workstream_id, kB);
  // A work item comes only from a binding, and there is none here.
  EXPECT_FALSE(sole->work_item_id);

  // Without a single candidate the answer is AccessDenied, not ScopeRequired.
  EXPECT_EQ(kind_of(plan(grant({}), {})), K::AccessDenied);
  EXPECT_EQ(plan(both, {.requested_workstream = kA})->basis, ReadBindingBasis::Requested);
  EXPECT_EQ(plan(both, {.conversation_workstream = kB})->basis, ReadBindingBasis::Conversation);

  WorkstreamOwnership own{kA, "proj", "w1"};
  // The conversation points to kB but the work belongs to kA: ownership wins, and the difference
  // is no error.
  auto owned = plan(both, {.conversation_workstream = kB, .work_ownership = own});
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->basis, ReadBindingBasis::WorkOwnership);
  EXPECT_EQ(owned->workstream_id, kA);
  EXPECT_EQ(owned->work_item_id, "w1");

  SessionWorkstreamBinding session{kA, "proj", "w1", "s1"};
  // Session and ownership name the same work, so both are accepted and the session becomes the
  // basis.
  auto bound = plan(both, {.work_ownership = own, .session_binding = session});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->basis, ReadBindingBasis::SessionBinding);
  EXPECT_EQ(bound->session_id, "s1");

  SessionWorkstreamBinding other_work{kA, "proj", "w2", "s1"};
  // Only the work item differs, w2 against w1, and that is enough for a mismatch.
  EXPECT_EQ(kind_of(plan(both, {.work_ownership = own, .session_binding = other_work})), K::BindingMismatch);
  // Unlike a conversation, an explicit request for another workstream conflicts with the
  // ownership.
  EXPECT_EQ(kind_of(plan(both, {.requested_workstream = kB, .work_ownership = own})), K::BindingMismatch);
  SessionWorkstreamBinding no_session{kA, "proj", "w1", ""};
  EXPECT_EQ(kind_of(plan(both, {.session_binding = no_session})), K::BindingMismatch);
  // The workstream passes authorization; the empty work item is caught by the ownership check that
  // follows it.
  EXPECT_EQ(kind_of(plan(both, {.work_ownership = WorkstreamOwnership{kA, "proj", ""}})), K::BindingMismatch);
}

TEST(CatalogReplacement, AuthorityRelevantChangesNeedAHigherVersion) {
  // Version 2 leaves room to go down to 1, which is still a valid version, so the later failure is
  // about the order of versions.
  Workstream current = ws(kA, "a", 2);
  current.goal_keys = {"G-1", "G-2"};
  auto with = [&](auto change) {
    Workstream w = current;
    change(w);
    return workstream::check_catalog_replacement(w, current);
  };
  EXPECT_TRUE(with([](Workstream& w) { w.title = "New title"; }));
  // The same goals in another order are no change of authority, so version 2 may stay.
  EXPECT_TRUE(with([](Workstream& w) { w.goal_keys = {"G-2", "G-1"}; }));
  EXPECT_EQ(kind_of(with([](Workstream& w) { w.state = WorkstreamState::Paused; })), K::StaleAuthority);
  EXPECT_TRUE(with([](Workstream& w) {
    w.state = WorkstreamState::Paused;
    w.authority_version = 3;
  }));
  // Nothing but the version changes, from 2 down to 1.
  EXPECT_EQ(kind_of(with([](Workstream& w) { w.authority_version = 1; })), K::StaleAuthority);
  EXPECT_EQ(kind_of(with([](Workstream& w) { w.external_key = "b"; })), K::BindingMismatch);
  // The incoming definition is validated before the two are compared, hence this kind and not a
  // version or binding error.
  EXPECT_EQ(kind_of(with([](Workstream& w) { w.title = ""; })), K::InvalidDefinition);
}

}  // namespace
}  // namespace kiv::core::workstream
