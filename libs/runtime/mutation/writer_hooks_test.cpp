// A writer's hooks are the members of its table (`kHooks`), named and typed
// by the table, so a misspelt or mistyped one does not compile (the CTest
// entries kiv_runtime_refuses_<fault> compile real writers with such faults
// written in, and hold the compiler to refusing each, naming it). What is
// checked here is the other way: a member of the writer named as a hook, of
// any kind, is one it meant as that hook, and the protocol refuses a writer
// whose table leaves it unbound (a `static_assert` in `Protocol<W>` for each
// hook; `hook_names_bound<W>()` is all of them at once).
#include "runtime/mutation/writer_hooks.hpp"

#include <gtest/gtest.h>

#include "runtime/mutation/protocol.hpp"
#include "runtime/mutation/testing/note_writer.hpp"

namespace kiv::runtime::mutation::writer_hooks_test {
namespace {

using notes::NoteReceipt;

// The records a table's members are typed by.
struct NoteRecords {
  using Receipt = NoteReceipt;
  struct Planned {};
};

// The note writer's check under the locks, written as a hook and left out of the table.
struct UnboundBeforeReceipt : NoteRecords {
  static core::Status before_receipt(const Planning&, const Planned&) { return {}; }
  static constexpr WriterHooks<UnboundBeforeReceipt> kHooks{};
};

// A host save's stop as a template: no name the protocol could call, and still named as the hook.
struct UnboundTemplate : NoteRecords {
  static bool stopped(const auto&) { return true; }
  static constexpr WriterHooks<UnboundTemplate> kHooks{};
};

// Two overloads, one of the hook's type: still the hook's name.
struct UnboundOverloads : NoteRecords {
  static bool stopped(const NoteReceipt&) { return true; }
  static bool stopped(int) { return false; }
  static constexpr WriterHooks<UnboundOverloads> kHooks{};
};

// A value named as the hook a table holds as a value.
struct UnboundValue : NoteRecords {
  static constexpr bool compact_receipt = true;
  static constexpr WriterHooks<UnboundValue> kHooks{};
};

struct Bound : NoteRecords {
  static core::Status before_receipt(const Planning&, const Planned&) { return {}; }
  static bool stopped(const auto&) { return true; }
  static constexpr bool compact_receipt = true;
  static constexpr WriterHooks<Bound> kHooks{
      .before_receipt = &before_receipt, .stopped = &stopped, .compact_receipt = true};
};

// A hook bound to a member of another name, beside members that bear no hook's name.
struct BoundUnderAnotherName : NoteRecords {
  static bool stopped_by_review(const NoteReceipt&) { return true; }
  static bool stoped(const NoteReceipt&) { return false; }
  static constexpr WriterHooks<BoundUnderAnotherName> kHooks{.stopped = &stopped_by_review};
};

static_assert(hook_names::before_receipt<UnboundBeforeReceipt>);
static_assert(!hook_names::stopped<UnboundBeforeReceipt>);
static_assert(hook_names::stopped<UnboundTemplate>);
static_assert(hook_names::stopped<UnboundOverloads>);
static_assert(hook_names::compact_receipt<UnboundValue>);
static_assert(!hook_names::stopped<BoundUnderAnotherName>);

static_assert(!hook_names_bound<UnboundBeforeReceipt>());
static_assert(!hook_names_bound<UnboundTemplate>());
static_assert(!hook_names_bound<UnboundOverloads>());
static_assert(!hook_names_bound<UnboundValue>());
static_assert(hook_names_bound<Bound>());
static_assert(hook_names_bound<BoundUnderAnotherName>());

TEST(WriterHooks, AMemberNamedAsAHookIsRefusedUnlessTheTableBindsIt) {
  EXPECT_FALSE(hook_names_bound<UnboundBeforeReceipt>());
  EXPECT_FALSE(hook_names_bound<UnboundTemplate>());
  EXPECT_FALSE(hook_names_bound<UnboundOverloads>());
  EXPECT_FALSE(hook_names_bound<UnboundValue>());
  EXPECT_TRUE(hook_names_bound<Bound>());
  EXPECT_TRUE(hook_names_bound<BoundUnderAnotherName>());
  // The template bound in the table is the hook's own instance, called as the protocol calls it.
  EXPECT_TRUE(Bound::kHooks.stopped(NoteReceipt{}));
}

}  // namespace
}  // namespace kiv::runtime::mutation::writer_hooks_test
