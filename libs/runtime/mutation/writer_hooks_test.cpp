// A writer's hooks are held to the list of those it says it overrides: the
// check the protocol makes of every writer it is instantiated for
// (`static_assert(hooks_as_declared<W>())`, so a misspelt hook fails the
// build), made here of writers that are wrong on purpose.
#include "runtime/mutation/writer_hooks.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/mutation/protocol.hpp"
#include "runtime/mutation/testing/note_writer.hpp"

namespace kiv::runtime::mutation::writer_hooks_test {
namespace {

using notes::NoteReceipt;

// The note writer's check under the locks with its name misspelt: it declares no before_receipt,
// though its list says it does.
struct MisspeltBeforeReceipt {
  struct Planned {};
  static constexpr HookSet kOverrides{Hook::BeforeReceipt};
  static core::Status before_reciept(const Planning&, const Planned&) { return {}; }
};

// A host save's stop, spelt the same way.
struct MisspeltStopped {
  static constexpr HookSet kOverrides{Hook::Stopped, Hook::Written};
  static bool stoped(const NoteReceipt&) { return true; }
  static core::Result<Answer> written(Run<MisspeltStopped>&, const core::Status&) { return Answer{}; }
};

// A hook declared but left off the list.
struct Unlisted {
  static constexpr HookSet kOverrides{};
  static bool stopped(const NoteReceipt&) { return true; }
};

// A hook declared as a template is no declaration the protocol reads.
struct TemplateHook {
  static constexpr HookSet kOverrides{Hook::Stopped};
  static bool stopped(const auto&) { return true; }
};

struct AsDeclared {
  struct Planned {};
  static constexpr HookSet kOverrides{Hook::BeforeReceipt, Hook::Stopped};
  static core::Status before_receipt(const Planning&, const Planned&) { return {}; }
  static bool stopped(const NoteReceipt&) { return true; }
};

static_assert(misdeclared_hook<MisspeltBeforeReceipt>() == Hook::BeforeReceipt);
static_assert(misdeclared_hook<MisspeltStopped>() == Hook::Stopped);
static_assert(misdeclared_hook<Unlisted>() == Hook::Stopped);
static_assert(misdeclared_hook<TemplateHook>() == Hook::Stopped);
static_assert(hooks_as_declared<AsDeclared>());

TEST(WriterHooks, AHookThatNamesNothingTheProtocolKnowsIsRefused) {
  EXPECT_FALSE(hooks_as_declared<MisspeltBeforeReceipt>());
  EXPECT_FALSE(hooks_as_declared<MisspeltStopped>());
  EXPECT_FALSE(hooks_as_declared<Unlisted>());
  EXPECT_FALSE(hooks_as_declared<TemplateHook>());
  EXPECT_TRUE(hooks_as_declared<AsDeclared>());
}

}  // namespace
}  // namespace kiv::runtime::mutation::writer_hooks_test
