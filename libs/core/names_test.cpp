/*
 * Tests the name and Git binding rules, then the digest and ULID helpers. The name tests run
 * tables of text and expected outcome, and the binding test changes one field of a valid binding
 * at a time. Where a rule fails, the full message is compared, which also shows which step refused
 * the input.
 */
#include "core/names.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"

namespace kiv::core {
namespace {

constexpr std::string_view kBranchError =
    "invalid input: work branch name must contain 1..128 bytes without outer whitespace or control "
    "characters; "
    "main is the existing baseline";
constexpr std::string_view kRefError =
    "invalid input: Git ref must contain 1..4096 bytes without outer whitespace, control characters or a "
    "leading dash";
constexpr std::string_view kBindingError =
    "invalid input: Git binding requires a full commit SHA, absolute repository root, verification time and "
    "valid ref";

TEST(BranchName, Rules) {
  // The reserved name is matched exactly, so "Main" and "main2" pass. The bytes C2 85 are the
  // UTF-8 form of the control character U+0085 and are refused, while the equally two-byte "é" is
  // accepted.
  const std::pair<std::string, bool> cases[] = {
      {"main", false},
      {"Main", true},
      {"main2", true},
      {"-x", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"a ", false},
      {"a\tb", false},
      {"a\xc2\x85", false},
      {"", false},
      {"é", true},
  };
  for (const auto& [name, ok] : cases) {
    auto r = branch::validate_branch_name(name);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!r) {
      EXPECT_EQ(r.error().display(), kBranchError);
    }
  }
}

TEST(GitRef, Rules) {
  // Lengths are tested on both sides of the 4096-byte limit. Inner spaces are allowed; only outer
  // whitespace is refused.
  const std::pair<std::string, bool> cases[] = {
      {"HEAD", true}, {"-x", false},    {std::string(4096, 'r'), true}, {std::string(4097, 'r'), false},
      {" x", false},  {"a\x7f", false}, {"refs/heads/a b", true},
  };
  for (const auto& [ref, ok] : cases) {
    auto r = git::validate_ref_name(ref);
    EXPECT_EQ(r.has_value(), ok) << ref;
    if (!r) {
      EXPECT_EQ(r.error().display(), kRefError);
    }
  }
}

TEST(GitBinding, StepsInOrder) {
  // The smallest valid binding: no resolved ref, and an observation time of 0, the lowest value
  // accepted.
  GitRefBinding ok{"main", std::nullopt, std::string(40, 'a'), "/repo", 0};
  EXPECT_TRUE(git::validate_git_ref_binding(ok));
  // Each call edits its own copy of `ok` and reduces the outcome to one string, so success and the
  // exact error are compared in the same way.
  auto with = [&](auto change) {
    GitRefBinding b = ok;
    change(b);
    auto r = git::validate_git_ref_binding(b);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(with([](auto& b) { b.commit_sha = std::string(64, 'F'); }), "ok");
  EXPECT_EQ(with([](auto& b) { b.resolved_ref = "refs/heads/main"; }), "ok");
  // "HEAD" is a valid requested ref, but a resolved one must begin with "refs/".
  EXPECT_EQ(with([](auto& b) { b.resolved_ref = "HEAD"; }), kBindingError);
  // The requested ref is checked first, so its own message appears here and not that of the
  // binding.
  EXPECT_EQ(with([](auto& b) { b.requested_ref = "-x"; }), kRefError);
  EXPECT_EQ(with([](auto& b) { b.commit_sha = "abc"; }), kBindingError);
  EXPECT_EQ(with([](auto& b) { b.repository_root = "repo"; }), kBindingError);
  EXPECT_EQ(with([](auto& b) { b.observed_at = -1; }), kBindingError);
}

TEST(Digests, HexFormsAndCaseInsensitiveComparison) {
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(hash::is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(hash::is_sha256_hex(std::string(63, 'a')));
  // The prefix and 57 digits make 64 characters, so the length is right and only the non-hex
  // characters can cause the refusal.
  EXPECT_FALSE(hash::is_sha256_hex("sha256:" + std::string(57, 'a')));
  EXPECT_TRUE(hash::is_sha256_fingerprint("sha256:" + std::string(64, 'B')));
  EXPECT_TRUE(hash::digest_equal("sha256:ABCdef", "sha256:abcDEF"));
  EXPECT_FALSE(hash::digest_equal("sha256:abc", "sha256:abd"));
}

TEST(Ulids, GeneratedTextIsValidAndOrderedByTime) {
  std::string a = ulid::generate(1000), b = ulid::generate(2000);
  EXPECT_TRUE(ulid::is_valid(a));
  EXPECT_EQ(ulid::timestamp_ms(a), 1000u);
  // The time fills the leading characters, so plain text order follows time order.
  EXPECT_LT(a, b);
  // Both calls pass the same time, so the difference has to come from the remaining 80 bits.
  EXPECT_NE(ulid::generate(1000), ulid::generate(1000));
  EXPECT_GT(*now_unix_millis(), 1'700'000'000'000);
}

// Values derived from a digest are written as ULID text: the top three bits
// go into the first character, the rest five at a time.
TEST(Ulids, EncodeWritesA128BitValue) {
  std::array<unsigned char, 16> bytes{};
  EXPECT_EQ(ulid::encode(bytes), "00000000000000000000000000");
  bytes.fill(0xFF);
  EXPECT_EQ(ulid::encode(bytes), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  bytes.fill(0);
  // Bytes 0 to 5 hold the 48-bit time, written as the first ten characters, so a 1 in byte 5 shows
  // as the tenth. The low five bits of byte 15 are all set, which gives the final Z.
  bytes[5] = 0x01;  // time 1 ms
  bytes[15] = 0x1F;
  EXPECT_EQ(ulid::encode(bytes), "0000000001000000000000000Z");
  EXPECT_EQ(ulid::timestamp_ms(ulid::encode(bytes)), 1u);
}

}  // namespace
}  // namespace kiv::core
