// The arguments of the reviewed-preview commands that write source documents
// (`document`, `batch`): preview or accept one change from a request file, read
// a retained request outcome by its key, recover an interrupted request; and
// the records of the host edit (`host`) and of the mapped organization change
// (`organization`), which read and recover their requests the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"
#include "kiv/frame/record_fields.hpp"

namespace kiv::cli::inline mutation {

struct ChangeArgs {
  std::string input;  // the JSON request file, read by the handler
  bool accept = false;
  std::optional<std::string> expected_preview;
  std::optional<uint64_t> expected_revision;
};

// A retained request, named by its request key.
struct RequestStatusArgs {
  std::string key;
};

struct RequestRecoverArgs {
  std::string key;
  uint64_t expected_revision = 0;
};

struct HostPreviewArgs {
  std::string input;
};

struct HostSaveArgs {
  std::string input;
  uint64_t expected_revision = 0;
  std::optional<std::string> expected_preview;
};

struct OrganizationShowArgs {
  std::string source;  // ULID
  std::string mapping;
};
struct OrganizationPreviewArgs {
  std::string input;
};
struct OrganizationChangeArgs {
  std::string input;
  std::string expected_preview;
  uint64_t expected_revision = 0;
};

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on

namespace kiv::core::codec {
KIV_RECORD(cli::ChangeArgs);
KIV_RECORD(cli::RequestStatusArgs);
KIV_RECORD(cli::RequestRecoverArgs);
KIV_RECORD(cli::HostPreviewArgs);
KIV_RECORD(cli::HostSaveArgs);
KIV_RECORD(cli::OrganizationShowArgs);
KIV_RECORD(cli::OrganizationPreviewArgs);
KIV_RECORD(cli::OrganizationChangeArgs);
}  // namespace kiv::core::codec

namespace kiv::cli::inline mutation {

namespace request_grammar {
using core::args::Option;
using core::args::ValueKind;

// `change` with the help of its --input; no relation between the options: the handler decides.
inline constexpr Option change_input(std::string_view help) {
  return {.name = "input", .kind = ValueKind::Path, .value_name = "INPUT", .help = help, .required = true};
}
inline constexpr Option kAccept{.name = "accept", .kind = ValueKind::Flag};
inline constexpr Option kExpectedPreview{.name = "expected-preview", .value_name = "EXPECTED_PREVIEW"};
inline constexpr Option kExpectedRevision{
    .name = "expected-revision", .kind = ValueKind::Unsigned, .value_name = "EXPECTED_REVISION"};
inline constexpr Option kRequiredExpectedRevision{.name = "expected-revision",
                                                  .kind = ValueKind::Unsigned,
                                                  .value_name = "EXPECTED_REVISION",
                                                  .required = true};
inline constexpr Option kRequiredKey{.name = "key", .value_name = "KEY", .required = true};
// docs/INPUTS.md holds a minimal valid file of every command that reads one.
inline constexpr Option kRequiredInput{.name = "input",
                                       .kind = ValueKind::Path,
                                       .value_name = "INPUT",
                                       .help = "Examples: docs/INPUTS.md",
                                       .required = true};

inline constexpr Option kStatusOptions[] = {kRequiredKey};
inline constexpr Option kRecoverOptions[] = {kRequiredKey, kRequiredExpectedRevision};

// The subcommands of a request tree, which read `ChangeArgs`,
// `RequestStatusArgs` and `RequestRecoverArgs`. Its `Texts` name what the tree changes: `kInputHelp`, the
// help of `change
// --input`, and `kRecoverAbout`, what `recover` says it does.
template <class Texts>
struct RequestSubcommands {
  static constexpr Option kChangeOptions[] = {
      change_input(Texts::kInputHelp),
      kAccept,
      kExpectedPreview,
      kExpectedRevision,
  };
  static constexpr core::args::Command kList[] = {
      {.name = "change",
       .about = "Preview a source-bound change; accept exactly the returned preview to write it",
       .options = kChangeOptions},
      {.name = "status",
       .about = "Read a retained request outcome without indexing or writing",
       .options = kStatusOptions},
      {.name = "recover", .about = Texts::kRecoverAbout, .options = kRecoverOptions},
  };
};
}  // namespace request_grammar

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
