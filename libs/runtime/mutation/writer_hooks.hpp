// What a writer of the mutation protocol declares about itself beyond its
// records and steps: the protocol's hooks it overrides, and which writer it is
// among those the doctor lists.
//
// Every hook has a default, which the protocol (protocol.hpp, `Hooks<W>`)
// takes unless the writer binds the hook in its table, `kHooks`: a
// `WriterHooks<W>` whose members are the hooks, one each, under the hook's
// name and of its exact type (a function of its signature, or a value), named in the
// order the table declares them:
//
//   static constexpr mutation::WriterHooks<W> kHooks{.before_receipt = &before_receipt,
//                                                    .found = &found};
//
// So the compiler checks a writer's hooks both ways: a misspelt one
// (`.before_reciept`) names no member of the table, and one of the wrong
// signature does not convert to its member's type; and a member of the writer
// that bears a hook's name, of whatever kind, is one it meant as that hook, so
// the protocol refuses a writer that leaves it out of its table, naming it
// (`hook_names_bound`, a `static_assert` in `Protocol<W>`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kiv::runtime::mutation {

// Every hook: its name, then its type as a member of the writer's table (`WriterHooks<W>`, protocol.hpp,
// where the names in these types stand for the writer's records). The defaults are in `Hooks<W>`.
#define KIV_WRITER_HOOKS(X)                                                                              \
  X(directory_name, core::Result<std::string> (*)(std::string_view project_id, std::string_view key))    \
  X(request_key, std::string_view (*)(const Request&))                                                   \
  X(project_id, const std::string& (*)(const Plan&))                                                     \
  X(recorded_root, const std::string& (*)(const Plan&))                                                  \
  X(receipt_fingerprint, const std::string& (*)(const Receipt&))                                         \
  X(plan_of, const Plan& (*)(const Planned&))                                                            \
  X(same_request, bool (*)(const Receipt&, const Request&, const Review&))                               \
  X(prepared, Receipt (*)(const Planned&, const Review&))                                                \
  X(largest, Receipt (*)(Receipt))                                                                       \
  X(record_fingerprint, void (*)(Receipt&, const std::string&))                                          \
  X(plan_fingerprint, std::string (*)(const Plan&))                                                      \
  X(known_phase, bool (*)(std::string_view))                                                             \
  X(terminal, bool (*)(const Receipt&))                                                                  \
  X(check_form, core::Status (*)(const Receipt&))                                                        \
  X(binds, bool (*)(const Receipt&, std::string_view, std::string_view, std::string_view))               \
  X(check_accept, core::Status (*)(const Planned&, const std::string&, const Review&, const Request&))   \
  X(accepted_revision, uint64_t (*)(const Planned&, const Review&))                                      \
  X(before_receipt, core::Status (*)(const Planning&, const Planned&))                                   \
  X(before_recover,                                                                                      \
    core::Status (*)(store::opening::StoreHandle&, const LocatedProject&, const Held&, uint64_t))        \
  X(snapshot_files, core::Result<std::vector<SnapshotFile>> (*)(const Plan&))                            \
  X(absent, core::Result<Outcome> (*)())                                                                 \
  X(recorded, core::Result<Outcome> (*)(store::opening::StoreHandle&, const Held&, Recorded))            \
  X(refused, core::Result<Outcome> (*)(const Held&, core::Error))                                        \
  X(finished,                                                                                            \
    core::Result<Outcome> (*)(store::opening::StoreHandle&, const Held&, HeldLocks&, const WriteLocks&)) \
  X(written, core::Result<Outcome> (*)(Run<W>&, const core::Status&))                                    \
  X(written_sources, std::vector<std::string> (*)(const Plan&))                                          \
  X(own_proposal, std::optional<std::string> (*)(const Receipt&))                                        \
  X(stopped, bool (*)(const Receipt&))                                                                   \
  X(found, core::Result<Found> (*)(Run<W>&))                                                             \
  X(known_written, bool (*)(const Receipt&))                                                             \
  X(settled, core::Status (*)(Run<W>&))                                                                  \
  X(released, core::Status (*)(Run<W>&))                                                                 \
  X(review_files, std::vector<std::string> (*)(const Run<W>&))                                           \
  X(withdrawn, core::Result<Outcome> (*)(Run<W>&, core::Error))                                          \
  X(stopped_run, core::Result<Outcome> (*)(Run<W>&, const std::string&))                                 \
  X(stopped_recorded, core::Result<Outcome> (*)(const Held&, const std::string&))                        \
  X(mark_review, void (*)(Outcome&, const std::string&))                                                 \
  X(mark_running, void (*)(Outcome&))                                                                    \
  X(new_receipt_bound, uint64_t (*)())                                                                   \
  X(not_directory_text, std::string (*)(const std::string&))                                             \
  X(compact_receipt, bool)                                                                               \
  X(file_form, Receipt (*)(Receipt))                                                                     \
  X(attached, core::Status (*)(Receipt&, int directory))

// Whether the writer `W` has a member named as the hook, of any kind (a function, a function template, an
// overload set, a value or a type): looked up in a class derived from `W` and from one that has a member
// of that name, the name is ambiguous exactly when `W` has one too.
namespace hook_names {
#define KIV_WRITER_HOOK_PROBE(name, ...)     \
  struct name##_probe {                      \
    int name;                                \
  };                                         \
  template <class W>                         \
  struct name##_beside : W, name##_probe {}; \
  template <class W>                         \
  inline constexpr bool name = !requires {   \
    &name##_beside<W>::name;                 \
  };
KIV_WRITER_HOOKS(KIV_WRITER_HOOK_PROBE)
#undef KIV_WRITER_HOOK_PROBE
}  // namespace hook_names

// A function a constant table binds (a hook of a writer's table, a doctor row's reader), and whether it
// binds one. That is kept apart from the pointer because a build that keeps null-pointer checks (the
// undefined-behaviour sanitizer's) does not take a function's address compared with null as a constant.
template <class F>
struct BoundFunction {
  F function = nullptr;
  bool bound = false;

  constexpr BoundFunction() = default;
  // A table binds a function by naming it: `.found = &found`.
  constexpr BoundFunction(F given) : function(given), bound(true) {}  // NOLINT(google-explicit-constructor)

  template <class... Args>
  constexpr decltype(auto) operator()(Args&&... args) const {
    return function(std::forward<Args>(args)...);
  }
};

// A hook's member of a writer's table, of the hook's type: a function as a `BoundFunction`, a value as it is.
template <class T>
using HookMember = std::conditional_t<std::is_pointer_v<T>, BoundFunction<T>, T>;

// Whether a hook's member of a writer's table is bound (a function given, a value set).
template <class F>
constexpr bool hook_bound(const BoundFunction<F>& member) {
  return member.bound;
}
template <class T>
constexpr bool hook_bound(T member) {
  return member != T{};
}

// True when every member of the writer `W` named as a hook is bound in its table; `Protocol<W>` holds each
// apart, naming the hook it finds unbound.
template <class W>
constexpr bool hook_names_bound() {
#define KIV_WRITER_HOOK_NAME_BOUND(name, ...) \
  if (hook_names::name<W> && !hook_bound(W::kHooks.name)) return false;
  KIV_WRITER_HOOKS(KIV_WRITER_HOOK_NAME_BOUND)
#undef KIV_WRITER_HOOK_NAME_BOUND
  return true;
}

// The writers whose receipts the doctor lists, each named once here: every writer declares which it is
// (`kKind`), and the doctor's table has a row for each, in this order (doctor/internal/receipt_checks.cpp
// does not compile without one, naming the writer), so no writer's receipts go unnamed.
#define KIV_LISTED_WRITERS(X) \
  X(WorkCreation)             \
  X(DocumentChange)           \
  X(Batch)                    \
  X(HostSave)                 \
  X(OrganizationChange)

enum class WriterKind : uint8_t {
#define KIV_LISTED_WRITER_KIND(Kind) Kind,
  KIV_LISTED_WRITERS(KIV_LISTED_WRITER_KIND)
#undef KIV_LISTED_WRITER_KIND
  // The protocol's own test writer, whose receipts no doctor lists.
  Unlisted,
};

inline constexpr WriterKind kListedWriters[] = {
#define KIV_LISTED_WRITER_ENTRY(Kind) WriterKind::Kind,
    KIV_LISTED_WRITERS(KIV_LISTED_WRITER_ENTRY)
#undef KIV_LISTED_WRITER_ENTRY
};

}  // namespace kiv::runtime::mutation
