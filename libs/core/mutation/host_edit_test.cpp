/*
 * Pins the rules for a host actor and for the edit binding that carries one. Each row compares the
 * whole message, with "ok" for success, so the tests also fix which check answers first. The
 * binding rows start from good_edit and change it through a small function.
 */
#include "core/mutation/host_edit.hpp"

#include <gtest/gtest.h>

#include "core/testing/status.hpp"

namespace kiv::core::mutation {
namespace {

const std::string kCombined =
    "invalid input: combined host and subject must fit the 256-byte actor receipt limit";
const std::string kIdent = "invalid input: host and subject require bounded provenance identifiers";
const std::string kEdit =
    "invalid input: host edit requires version, bounded request key and exact request hash";

using core::testing::message;

// The limit covers host and subject together: 100 + 155 bytes pass but 100 + 156 do not, so the
// combined form takes one byte beyond the two parts. Spaces around a name are accepted, while an
// empty or blank one is not. The bytes C2 85 are U+0085 in UTF-8, a control character outside
// ASCII.
TEST(HostActor, Rule) {
  struct Case {
    std::string host, subject, expected;
  } cases[] = {
      {std::string(100, 'h'), std::string(155, 's'), "ok"},
      {std::string(100, 'h'), std::string(156, 's'), kCombined},
      // The length check comes before the blank check.
      {std::string(100, 'h'), std::string(156, ' '), kCombined},
      {"codex", "  alice  ", "ok"},
      {"codex", "a\tb", kIdent},
      {"codex", "a\xc2\x85", kIdent},
      {"codex", "", kIdent},
      {" \n", "alice", kIdent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(validate_host_actor({c.host, c.subject, HostEditOrigin::Human})), c.expected)
        << c.subject;
}

// Passes every check, so a failing row can be put down to its own change.
HostEditBinding good_edit() {
  return {1,
          "req-1",
          std::string(64, 'a'),
          {"codex", "alice", HostEditOrigin::AiAccepted},
          HostEditAction::Fields};
}

TEST(HostEdit, Rule) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(HostEditBinding&);
    std::string expected;
  } cases[] = {
      {"good", [](HostEditBinding&) {}, "ok"},
      {"key 512", [](HostEditBinding& b) { b.request_key = std::string(512, 'k'); }, "ok"},
      {"key 513", [](HostEditBinding& b) { b.request_key = std::string(513, 'k'); }, kEdit},
      {"key blank", [](HostEditBinding& b) { b.request_key = "  "; }, kEdit},
      {"key control", [](HostEditBinding& b) { b.request_key = "a\nb"; }, kEdit},
      {"hash upper", [](HostEditBinding& b) { b.request_hash = std::string(64, 'F'); }, "ok"},
      {"hash prefixed", [](HostEditBinding& b) { b.request_hash = "sha256:" + std::string(64, 'a'); }, kEdit},
      {"hash 63", [](HostEditBinding& b) { b.request_hash = std::string(63, 'a'); }, kEdit},
      {"version 2", [](HostEditBinding& b) { b.version = 2; }, kEdit},
      {"secret subject", [](HostEditBinding& b) { b.actor.subject = "password=hunter2"; },
       "rule violation: sensitive content is not accepted; remove secret values or use explicit redacted "
       "placeholders; category=labelled_value"},
      // The actor's own failure wins.
      {"bad actor and version",
       [](HostEditBinding& b) {
         // Version 0 would fail on its own with kEdit; getting kIdent shows that the actor is
         // checked first.
         b.version = 0;
         b.actor.subject = "\t";
       },
       kIdent},
  };
  for (const auto& c : cases) {
    // A fresh binding for each row keeps one row's change out of the next.
    HostEditBinding b = good_edit();
    c.edit(b);
    EXPECT_EQ(message(validate_host_edit(b)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::core::mutation
