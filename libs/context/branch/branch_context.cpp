/*
 * Works out which line of work a context runs on and gives the resulting record its JSON form.
 * resolve_branch_context takes the main line from the record's defaults; for a branch it loads the
 * row, refuses an unusable one and copies the rest. serialize_branch_context checks the repository
 * path before it hands the record to the codec, whose layout below combines generated fields with
 * a hand-written one for the Git binding.
 */
#include "context/branch/branch_context.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"

namespace kiv::context::branch {

core::Result<BranchContext> resolve_branch_context(reads::ContextReads& store,
                                                   const reads::ProjectRecord& project,
                                                   const std::optional<std::string>& branch_id) {
  if (!branch_id) return BranchContext{};
  KIV_TRY_ASSIGN(reads::CheckedBranch checked, store.load_branch_checked(project.id, *branch_id));
  const reads::BranchRecord& row = checked.branch;
  // Tested before the fork and the parent, so a merged branch with a bad fork reports its status.
  if (row.status != "active")
    return core::fail(core::Error::invalid_transition(
        fmt::format("branch {} is {}; execution context requires an active branch", *branch_id, row.status)));
  // A fork at the current revision is allowed: with the project at 12, a fork at 12 passes and one
  // at 13 fails. An absent parent never equals the id, so a branch without one passes the second
  // test.
  if (row.fork_project_revision > project.project_revision || row.parent_branch_id == *branch_id)
    return core::fail(core::Error::invalid_input("branch has an invalid fork revision or parent"));
  BranchContext out;
  out.branch_id = *branch_id;
  out.name = row.name;
  out.parent_branch_id = row.parent_branch_id;
  out.branch_revision = row.revision;
  out.fork_project_revision = row.fork_project_revision;
  // Moving this member and git_binding out of `checked` leaves `row` intact, because it refers to
  // `checked.branch`.
  out.creation_event_id = std::move(checked.creation_event_id);
  out.git_ref = row.git_ref;
  out.git_binding = std::move(checked.git_binding);
  return out;
}

core::Result<core::Json> serialize_branch_context(const BranchContext& context) {
  // A file system path can hold bytes that are not UTF-8, which JSON text cannot carry, so this is
  // caught before the conversion.
  if (context.git_binding && !core::text::is_valid_utf8(context.git_binding->repository_root))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return core::codec::to_json(context);
}

}  // namespace kiv::context::branch

namespace kiv::core::codec {
using context::branch::BranchContext;
using core::GitRefBinding;
namespace {
// The Git observation has a value form only here, where a context carries it.
Json git_binding_value(const std::optional<GitRefBinding>& b) {
  if (!b) return Json(nullptr);
  return Json{{"requested_ref", b->requested_ref},
              {"resolved_ref", to_json(b->resolved_ref)},
              {"commit_sha", b->commit_sha},
              {"repository_root", b->repository_root},
              {"observed_at", b->observed_at}};
}

// Collects the members in a local and assigns it last, so a failure halfway leaves the context's
// binding as it was.
Status read_git_binding(BranchContext& c, const Json& v) {
  if (v.is_null()) {
    c.git_binding.reset();
    return {};
  }
  if (!v.is_object()) return fail(invalid_type(v, "struct GitRefBinding"));
  GitRefBinding b;
  // Tells a missing key from a null one: without `resolved_ref` the read fails, while a null there
  // reads as an empty optional.
  auto member = [&v](const char* key) -> Result<Json> {
    if (!v.contains(key)) return fail(missing_field(key));
    return v.at(key);
  };
  KIV_TRY_ASSIGN(Json requested, member("requested_ref"));
  KIV_TRY_ASSIGN(b.requested_ref, read<std::string>(requested));
  KIV_TRY_ASSIGN(Json resolved, member("resolved_ref"));
  KIV_TRY_ASSIGN(b.resolved_ref, read<std::optional<std::string>>(resolved));
  KIV_TRY_ASSIGN(Json sha, member("commit_sha"));
  KIV_TRY_ASSIGN(b.commit_sha, read<std::string>(sha));
  KIV_TRY_ASSIGN(Json root, member("repository_root"));
  KIV_TRY_ASSIGN(b.repository_root, read<std::string>(root));
  KIV_TRY_ASSIGN(Json observed, member("observed_at"));
  KIV_TRY_ASSIGN(b.observed_at, read<int64_t>(observed));
  c.git_binding = std::move(b);
  return {};
}

// Text and JSON output both go through git_binding_value, so the two forms cannot drift apart. A
// context without a binding still writes the key, with null as its value.
FieldLayout<BranchContext> git_binding_field() {
  FieldLayout<BranchContext> f;
  f.key = "git_binding";
  f.presence = Presence::Optional;
  f.read = read_git_binding;
  f.write_text = [](const BranchContext& c, std::string& out, const TextStyle& st) {
    write_value_text(out, git_binding_value(c.git_binding), st);
  };
  f.to_json = [](const BranchContext& c) { return git_binding_value(c.git_binding); };
  f.is_absent = [](const BranchContext& c) { return !c.git_binding.has_value(); };
  return f;
}
}  // namespace
KIV_RECORD_LAYOUT(BranchContext,
                  .fields = {field<&R::branch_id, AsUlid>(), field<&R::name>(),
                             field<&R::parent_branch_id, AsUlid>(), field<&R::branch_revision>(),
                             field<&R::fork_project_revision>(), field<&R::creation_event_id, AsUlid>(),
                             field<&R::git_ref>(), git_binding_field(), field<&R::source_basis>(),
                             field<&R::runtime_scope>()});
}  // namespace kiv::core::codec
