// What a writer of the mutation protocol declares about itself beyond its
// records and steps: which of the protocol's hooks it overrides, and which
// writer it is among those the doctor lists.
//
// Every hook has a default, which the protocol (protocol.hpp, `Hooks<W>`)
// takes unless the writer declares a static member of the hook's name. So
// that a misspelt hook (`before_reciept`) never compiles into a writer whose
// default runs in silence, each writer lists the hooks it overrides
// (`kOverrides`), and the protocol holds the list to what the writer declares
// in both directions: a hook listed but not declared (the misspelt one), or
// declared but not listed, fails the build (`hooks_as_declared`). A hook is
// declared as a plain (not template) static member of the writer itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace kiv::runtime::mutation {

// Every hook: its name in `Hook`, then the writer's member of that name.
#define KIV_WRITER_HOOKS(X)                  \
  X(DirectoryName, directory_name)           \
  X(RequestKey, request_key)                 \
  X(ProjectId, project_id)                   \
  X(RecordedRoot, recorded_root)             \
  X(ReceiptFingerprint, receipt_fingerprint) \
  X(PlanOf, plan_of)                         \
  X(SameRequest, same_request)               \
  X(Prepared, prepared)                      \
  X(Largest, largest)                        \
  X(RecordFingerprint, record_fingerprint)   \
  X(PlanFingerprint, plan_fingerprint)       \
  X(KnownPhase, known_phase)                 \
  X(Terminal, terminal)                      \
  X(CheckForm, check_form)                   \
  X(Binds, binds)                            \
  X(CheckAccept, check_accept)               \
  X(AcceptedRevision, accepted_revision)     \
  X(BeforeReceipt, before_receipt)           \
  X(BeforeRecover, before_recover)           \
  X(SnapshotFiles, snapshot_files)           \
  X(Absent, absent)                          \
  X(Recorded, recorded)                      \
  X(Refused, refused)                        \
  X(Finished, finished)                      \
  X(Written, written)                        \
  X(WrittenSources, written_sources)         \
  X(OwnProposal, own_proposal)               \
  X(Stopped, stopped)                        \
  X(Found, found)                            \
  X(KnownWritten, known_written)             \
  X(Settled, settled)                        \
  X(Released, released)                      \
  X(ReviewFiles, review_files)               \
  X(Withdrawn, withdrawn)                    \
  X(StoppedRun, stopped_run)                 \
  X(StoppedRecorded, stopped_recorded)       \
  X(MarkReview, mark_review)                 \
  X(MarkRunning, mark_running)               \
  X(NewReceiptBound, new_receipt_bound)      \
  X(NotDirectoryText, not_directory_text)    \
  X(CompactReceipt, kCompactReceipt)

enum class Hook : uint8_t {
#define KIV_WRITER_HOOK_NAME(Name, member) Name,
  KIV_WRITER_HOOKS(KIV_WRITER_HOOK_NAME)
#undef KIV_WRITER_HOOK_NAME
};

// A set of hooks: what a writer lists as its overrides.
class HookSet {
 public:
  constexpr HookSet() = default;
  constexpr HookSet(std::initializer_list<Hook> hooks) {
    for (const Hook hook : hooks) bits_ |= uint64_t{1} << static_cast<unsigned>(hook);
  }
  constexpr bool contains(Hook hook) const { return (bits_ >> static_cast<unsigned>(hook)) & 1; }

 private:
  uint64_t bits_ = 0;
};

// Whether the writer `W` declares the hook as a member of its own.
template <class W>
constexpr bool declares(Hook hook) {
  switch (hook) {
#define KIV_WRITER_HOOK_DECLARED(Name, member) \
  case Hook::Name:                             \
    return requires {                          \
      &W::member;                              \
    };
    KIV_WRITER_HOOKS(KIV_WRITER_HOOK_DECLARED)
#undef KIV_WRITER_HOOK_DECLARED
  }
  return false;
}

// The first hook the writer `W` declares without listing it in its `kOverrides`, or lists without
// declaring it; none when the list is exactly what it declares.
template <class W>
constexpr std::optional<Hook> misdeclared_hook() {
#define KIV_WRITER_HOOK_CHECKED(Name, member) \
  if (declares<W>(Hook::Name) != W::kOverrides.contains(Hook::Name)) return Hook::Name;
  KIV_WRITER_HOOKS(KIV_WRITER_HOOK_CHECKED)
#undef KIV_WRITER_HOOK_CHECKED
  return std::nullopt;
}

template <class W>
constexpr bool hooks_as_declared() {
  return !misdeclared_hook<W>().has_value();
}

// The writers whose receipts the doctor lists, each named once here: every writer declares which it
// is (`kKind`), and the doctor's table has a row for each (a switch over the kinds without one does
// not compile), so no writer's receipts go unnamed.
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
