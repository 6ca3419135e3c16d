// Replacing a project's source mapping with a complete new manifest while the
// project keeps its name and external key. A preview is the intake plan of
// the new mapping; an acceptance of that exact preview keeps the old and new
// manifest bytes and a durable receipt in `.kiv/mutations/source-config-<digits>/`
// (a directory that appears only whole, with its receipt), replaces the
// manifest atomically and re-indexes every source. An acceptance stopped on
// the way is taken up where it stopped by the same acceptance again; nothing
// rolls one back: the status compares the receipt with the manifest on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::runtime::onboarding {

inline constexpr uint64_t kConfigurationReceiptCap = 4194304;
inline constexpr std::string_view kConfigurationLockKey = "source-configuration";
// The largest manifest a configuration or an initialisation reads.
inline constexpr uint64_t kExplicitManifestCap = 65536;

enum class ConfigurationOutcome : uint8_t { Preview, NoChange, Applied };

// What a configuration did. A preview holds the plan; an acceptance whose
// manifest already has the target bytes holds the project as it stands; an
// applied one holds its final receipt, where it is, and how the re-index went
// (a failure there is reported after the receipt is written).
struct SourceConfiguration {
  ConfigurationOutcome outcome = ConfigurationOutcome::Preview;
  core::Json plan;  // the reviewed preview's plan
  std::string project_id;
  uint64_t project_revision = 0;
  core::Json receipt;
  std::filesystem::path receipt_path;
  core::Status indexed;
};

// The configuration of the canonical project `root` from the manifest the
// arguments name (absolute, or relative to the root): the preview, or with
// `accept` the acceptance of the preview `expected_preview` names.
core::Result<SourceConfiguration> configure_sources(const std::filesystem::path& root,
                                                    const source_maintenance::SourceConfigureArgs& args);

// What the manifest on disk is beside a configuration's receipt.
enum class ObservedConfiguration : uint8_t { After, Before, ConflictOrMissing };

struct ConfigurationStatus {
  core::Json receipt;  // as stored
  ObservedConfiguration observed = ObservedConfiguration::ConflictOrMissing;
  std::optional<std::string> current_fingerprint;  // of the manifest, when there is one
};

// The stored receipt of the configuration of the preview the arguments name,
// beside what the manifest of `root` holds now. Reads only.
core::Result<ConfigurationStatus> inspect_configuration(
    const std::filesystem::path& root, const source_maintenance::SourceConfigureStatusArgs& args);

// The lower-cased digits of "sha256:" and 64 hex digits, or of the digits
// alone; InvalidInput "configuration receipt requires a SHA256 preview
// fingerprint" otherwise.
core::Result<std::string> configuration_digits(std::string_view fingerprint);

// The mutation directory of a preview fingerprint's digits, below the runtime directory.
std::filesystem::path configuration_directory(const std::filesystem::path& runtime, std::string_view digits);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_ENUM(runtime::onboarding::ObservedConfiguration, "after", "before", "conflict_or_missing");
}  // namespace kiv::core::codec
