// The records of `kiv runtime` and `kiv recovery` that their lines are read
// into and their renderers take.
#pragma once

#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::cli::runtime_snapshot {

namespace runtime_args {
struct Binding {};
struct Backup {
  std::string output;
  std::optional<std::string> companion;
  std::optional<std::string> source_sha;
};
struct Check {
  std::string backup;
};
struct RestorePreview {
  std::string backup;
};
struct Restore {
  std::string backup;
  std::string expected_preview;
  bool offline = false;
};
struct RestoreStatus {
  std::optional<std::string> id;  // ULID; absent names the pending restore
};
struct RestoreRecover {
  bool offline = false;
};
}  // namespace runtime_args

struct RecoveryInspectArgs {
  std::string session;  // ULID
};

}  // namespace kiv::cli::runtime_snapshot

namespace kiv::core::codec {
KIV_RECORD(cli::runtime_snapshot::runtime_args::Binding);
KIV_RECORD(cli::runtime_snapshot::runtime_args::Backup);
KIV_RECORD(cli::runtime_snapshot::runtime_args::Check);
KIV_RECORD(cli::runtime_snapshot::runtime_args::RestorePreview);
KIV_RECORD(cli::runtime_snapshot::runtime_args::Restore);
KIV_RECORD(cli::runtime_snapshot::runtime_args::RestoreStatus);
KIV_RECORD(cli::runtime_snapshot::runtime_args::RestoreRecover);
KIV_RECORD(cli::runtime_snapshot::RecoveryInspectArgs);
}  // namespace kiv::core::codec
