/*
 * Checks workstream records and decides which single workstream a read may touch, reporting the
 * first broken rule it meets as an error. The validators build on one another: the catalog check
 * runs the definition check on its entries, and the ownership check starts with the catalog check.
 * authorize_scoped_read and plan_scoped_read validate both grant and catalog, compare their
 * projects and then share authorize_target, which counts on that work having been done. Workstream
 * pointers handed out here point into the caller's catalog, so they hold only while its vector
 * lives unchanged.
 */
#include "core/workstream/workstream_rules.hpp"

#include <set>

#include "core/text.hpp"
#include "core/ulid.hpp"

namespace kiv::core::workstream {

namespace {

// The tests compare these texts character for character behind a prefix, so a changed word here
// needs the same change there.
constexpr std::string_view kDefinitionReason =
    "identity, key, title, authority version or references are invalid";
constexpr std::string_view kCatalogReason = "catalog requires a project and a bounded nonempty scope set";
constexpr std::string_view kDuplicateReason = "duplicate workstream identity or key";
constexpr std::string_view kLegacyReason = "legacy default is not a declared workstream";
constexpr std::string_view kWorkSetReason = "invalid work identity set";
constexpr std::string_view kOneOwnerReason = "work must have exactly one owning workstream";
constexpr std::string_view kCoverReason = "ownership must cover exactly the declared work set";
constexpr std::string_view kGrantReason =
    "invalid permission identity, duplicate scope or incomplete read grant";
constexpr size_t kMaxWorkstreams = 4096;
constexpr size_t kMaxScopes = 4096;
constexpr size_t kMaxReferences = 256;

std::unexpected<Error> failure(WorkstreamErrorKind kind) {
  return fail(Error::from_workstream(WorkstreamError::of(kind)));
}
std::unexpected<Error> invalid(std::string_view reason) {
  return fail(Error::from_workstream(WorkstreamError::invalid_definition(std::string(reason))));
}

// Identities are ULIDs, equal as 128-bit values whatever the letter case.
std::string id_key(std::string_view id) {
  // Sets keyed by this form catch one ULID spelled in two letter cases, which sets of the raw text
  // would let in twice.
  return ulid::canonical(id);
}
bool same_id(std::string_view a, std::string_view b) {
  return id_key(a) == id_key(b);
}
bool is_nonzero_id(std::string_view id) {
  return ulid::is_valid(id) && id_key(id) != "00000000000000000000000000";
}

// 1..128 bytes, no control character.
bool is_short_identity(std::string_view s) {
  return !s.empty() && s.size() <= 128 && !text::has_control(s);
}

// The limit counts bytes, not characters: 300 two-byte characters are 600 bytes and exceed a limit
// of 512.
bool is_bounded_text(std::string_view s, size_t limit) {
  return !s.empty() && s.size() <= limit && !text::has_outer_whitespace(s) && !text::has_control(s);
}

// Unlike std::isalnum, this does not depend on the locale and has a defined answer for negative
// char values, so bytes of non-ASCII characters simply fail.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_external_key(std::string_view k) {
  if (k.empty() || k.size() > 128 || !is_ascii_alnum(k.front())) return false;
  for (char c : k)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// References are compared byte by byte, so "G" and "g" are two of them. An empty list passes.
bool is_reference_set(const std::vector<std::string>& refs) {
  if (refs.size() > kMaxReferences) return false;
  std::set<std::string_view> seen;
  for (const auto& r : refs)
    if (!is_bounded_text(r, 4096) || !seen.insert(r).second) return false;
  return true;
}

// Null means that the grant has no scope for this workstream. At most one scope can match once
// validate_read_permission has refused duplicates.
const ScopeGrant* find_scope(const ReadGrant& grant, std::string_view id) {
  for (const auto& s : grant.scopes)
    if (same_id(s.workstream_id, id)) return &s;
  return nullptr;
}

// Steps shared by the authorization and the plan, after both records were validated.
Result<const Workstream*> authorize_target(const ReadGrant& grant, const WorkstreamCatalog& catalog,
                                           std::string_view id, AccessKind access) {
  // The grant is asked before the catalog, so a reader without a scope gets AccessDenied whether
  // or not the workstream exists. Unavailable is reached only with a scope that allows the access.
  const ScopeGrant* scope = find_scope(grant, id);
  if (!scope || !scope->allows(access)) return failure(WorkstreamErrorKind::AccessDenied);
  KIV_TRY_ASSIGN(const Workstream* ws, find_workstream(catalog, id));
  // The versions must be equal: a scope at 3 is stale for a workstream at 4, and so is a scope at
  // 5.
  if (scope->authority_version != ws->authority_version) return failure(WorkstreamErrorKind::StaleAuthority);
  // Only writing needs an Active workstream; a paused one can still be read.
  if (access == AccessKind::Write && ws->state != WorkstreamState::Active)
    return failure(WorkstreamErrorKind::Inactive);
  return ws;
}

// The set holds views into v and must not outlive it. Comparing sets instead of lists makes the
// order of the entries irrelevant.
std::set<std::string_view> as_set(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

Status validate_workstream(const Workstream& w) {
  // Each of these failures gives the same reason, so the error does not tell which field was at
  // fault.
  if (!is_nonzero_id(w.id) || !is_short_identity(w.project_id) || !is_external_key(w.external_key) ||
      !is_bounded_text(w.title, 512) || w.authority_version < 1 || !is_reference_set(w.goal_keys) ||
      !is_reference_set(w.acceptance_contracts))
    return invalid(kDefinitionReason);
  return {};
}

Status validate_workstream_catalog(const WorkstreamCatalog& c) {
  if (c.version != 1) return fail(Error::from_workstream(WorkstreamError::unsupported_version(c.version)));
  if (!is_short_identity(c.project_id) || c.workstreams.empty() || c.workstreams.size() > kMaxWorkstreams)
    return invalid(kCatalogReason);
  // ids holds canonical copies, while keys holds views into the catalog's strings. External keys
  // are therefore compared with their case: "a" and "A" may stand side by side.
  std::set<std::string> ids;
  std::set<std::string_view> keys;
  for (const auto& w : c.workstreams) {
    KIV_TRY(validate_workstream(w));
    if (w.project_id != c.project_id) return failure(WorkstreamErrorKind::BindingMismatch);
    if (!ids.insert(id_key(w.id)).second || !keys.insert(w.external_key).second)
      return invalid(kDuplicateReason);
  }
  // This waits until the loop has filled ids, because the default may name an entry anywhere in
  // the list.
  if (c.legacy_default && !ids.contains(id_key(*c.legacy_default))) return invalid(kLegacyReason);
  return {};
}

// An empty or malformed work_item_id counts as a binding mismatch here, not as an invalid
// definition.
Status check_ownership_entry(const WorkstreamCatalog& c, const WorkstreamOwnership& e) {
  if (e.project_id != c.project_id || !is_short_identity(e.work_item_id))
    return failure(WorkstreamErrorKind::BindingMismatch);
  KIV_TRY(find_workstream(c, e.workstream_id));
  return {};
}

Status validate_workstream_ownership(const WorkstreamCatalog& c, const std::vector<std::string>& declared,
                                     const std::vector<WorkstreamOwnership>& ownership) {
  KIV_TRY(validate_workstream_catalog(c));
  std::set<std::string_view> declared_set;
  for (const auto& d : declared)
    if (!declared_set.insert(d).second) return invalid(kWorkSetReason);
  for (const auto& d : declared)
    if (!is_short_identity(d)) return invalid(kWorkSetReason);
  std::set<std::string_view> owned;
  for (const auto& e : ownership) {
    KIV_TRY(check_ownership_entry(c, e));
    // The set is keyed by the work item alone, so a second entry for it is refused even if it
    // names the same workstream.
    if (!owned.insert(e.work_item_id).second) return invalid(kOneOwnerReason);
  }
  // Equality works in both directions: declared work without an owner fails, and so does an owner
  // for undeclared work.
  if (owned != declared_set) return invalid(kCoverReason);
  return {};
}

Status validate_read_permission(const ReadGrant& g) {
  // An empty scope list is well formed; such a grant just opens nothing.
  if (!is_short_identity(g.project_id) || !is_bounded_text(g.principal, 512) || g.scopes.size() > kMaxScopes)
    return invalid(kGrantReason);
  std::set<std::string> seen;
  for (const auto& s : g.scopes) {
    // Write or other may be set only together with read. A scope with all three off still passes.
    if (!is_nonzero_id(s.workstream_id) || s.authority_version < 1 || ((s.write || s.other) && !s.read) ||
        !seen.insert(id_key(s.workstream_id)).second)
      return invalid(kGrantReason);
  }
  return {};
}

// Validates nothing itself. In a validated catalog at most one entry can match, so returning the
// first is enough.
Result<const Workstream*> find_workstream(const WorkstreamCatalog& c, std::string_view id) {
  for (const auto& w : c.workstreams)
    if (same_id(w.id, id)) return &w;
  return failure(WorkstreamErrorKind::Unavailable);
}

Status authorize_scoped_read(const ReadGrant& grant, const WorkstreamCatalog& catalog, std::string_view id,
                             AccessKind access) {
  KIV_TRY(validate_read_permission(grant));
  KIV_TRY(validate_workstream_catalog(catalog));
  // Scopes are matched by workstream id alone, so the project has to be compared separately,
  // before they are consulted.
  if (grant.project_id != catalog.project_id) return failure(WorkstreamErrorKind::AccessDenied);
  KIV_TRY(authorize_target(grant, catalog, id, access));
  return {};
}

// Takes the target from the first source present: session binding, work ownership, explicit
// request, conversation, and last the sole workstream that the grant opens. Whatever the source,
// the target must then pass authorize_target, so a binding gives no access by itself.
Result<ScopedReadPlan> plan_scoped_read(const WorkstreamCatalog& catalog, const ReadGrant& grant,
                                        const ScopedReadRequest& request) {
  KIV_TRY(validate_workstream_catalog(catalog));
  KIV_TRY(validate_read_permission(grant));
  if (grant.project_id != catalog.project_id) return failure(WorkstreamErrorKind::AccessDenied);

  std::optional<WorkstreamOwnership> binding;
  std::optional<std::string> session_id;
  ReadBindingBasis basis = ReadBindingBasis::SoleGrant;
  std::string target;
  if (const auto& s = request.session_binding) {
    if (!is_short_identity(s->session_id)) return failure(WorkstreamErrorKind::BindingMismatch);
    // If both are given they must agree on project, workstream and work item. The session then
    // supplies the basis and the session id.
    if (const auto& o = request.work_ownership) {
      if (o->project_id != s->project_id || !same_id(o->workstream_id, s->workstream_id) ||
          o->work_item_id != s->work_item_id)
        return failure(WorkstreamErrorKind::BindingMismatch);
    }
    binding = WorkstreamOwnership{s->workstream_id, s->project_id, s->work_item_id};
    session_id = s->session_id;
    basis = ReadBindingBasis::SessionBinding;
  } else if (request.work_ownership) {
    binding = request.work_ownership;
    basis = ReadBindingBasis::WorkOwnership;
  }

  // A requested workstream may confirm the binding but not override it. A differing conversation
  // workstream is not compared at all, and the binding wins.
  if (binding) {
    if (binding->project_id != catalog.project_id ||
        (request.requested_workstream && !same_id(*request.requested_workstream, binding->workstream_id)))
      return failure(WorkstreamErrorKind::BindingMismatch);
    target = binding->workstream_id;
  } else if (request.requested_workstream) {
    target = *request.requested_workstream;
    basis = ReadBindingBasis::Requested;
  } else if (request.conversation_workstream) {
    target = *request.conversation_workstream;
    basis = ReadBindingBasis::Conversation;
  } else {
    // Candidates are chosen by access right only; version and state are judged later. A single
    // workstream open for writing but paused, with matching versions, thus ends as Inactive and
    // not as AccessDenied.
    std::vector<const Workstream*> open;
    for (const auto& w : catalog.workstreams) {
      const ScopeGrant* s = find_scope(grant, w.id);
      if (s && s->allows(request.access)) open.push_back(&w);
    }
    if (open.empty()) return failure(WorkstreamErrorKind::AccessDenied);
    if (open.size() > 1) return failure(WorkstreamErrorKind::ScopeRequired);
    target = open.front()->id;
    basis = ReadBindingBasis::SoleGrant;
  }

  KIV_TRY_ASSIGN(const Workstream* ws, authorize_target(grant, catalog, target, request.access));
  // Project and workstream are already settled at this point, so what this can still catch is a
  // bad work_item_id, such as an empty one.
  if (binding) KIV_TRY(check_ownership_entry(catalog, *binding));

  // The id comes from the catalog entry, so the plan carries the catalog's spelling even if the
  // request used another letter case.
  return ScopedReadPlan{ws->id,
                        catalog.project_id,
                        binding ? std::optional<std::string>(binding->work_item_id) : std::nullopt,
                        session_id,
                        ws->authority_version,
                        basis};
}

Status check_catalog_replacement(const Workstream& incoming, const Workstream& current) {
  KIV_TRY(validate_workstream(incoming));
  KIV_TRY(validate_workstream(current));
  if (!same_id(incoming.id, current.id) || incoming.project_id != current.project_id ||
      incoming.external_key != current.external_key)
    return failure(WorkstreamErrorKind::BindingMismatch);
  // The title is not counted, so it may change at the same version. Pausing a workstream at
  // version 2 needs at least version 3, while goals listed in another order compare equal.
  bool authority_relevant = incoming.state != current.state ||
                            as_set(incoming.goal_keys) != as_set(current.goal_keys) ||
                            as_set(incoming.acceptance_contracts) != as_set(current.acceptance_contracts);
  // A lower version is refused even if nothing else changed.
  if (incoming.authority_version < current.authority_version)
    return failure(WorkstreamErrorKind::StaleAuthority);
  if (authority_relevant && incoming.authority_version == current.authority_version)
    return failure(WorkstreamErrorKind::StaleAuthority);
  return {};
}

}  // namespace kiv::core::workstream
