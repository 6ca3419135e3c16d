// `kiv source configure`: replaces the project's source mapping with a
// complete new manifest while the project keeps its name and external key.
// A preview shows the intake plan of the new mapping; an acceptance of that
// exact preview keeps the old and new manifest bytes and a durable receipt in
// `.kiv/mutations/source-config-<digits>/` (a directory that appears only
// whole, with its receipt), replaces the manifest atomically and re-indexes
// every source. An acceptance stopped on the way is taken up where it stopped
// by the same acceptance again; nothing rolls one back:
// `source configure-status` compares the receipt with the manifest on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::cli::onboarding {

using runtime::source_maintenance::SourceConfigureArgs;
using runtime::source_maintenance::SourceConfigureStatusArgs;

inline constexpr uint64_t kConfigurationReceiptCap = 4194304;
inline constexpr std::string_view kConfigurationLockKey = "source-configuration";

// The preview (JSON whatever --json says), the no-change document, or the
// applied configuration's receipt (--json) or its one line.
core::Status run_source_configure(Frame& frame, const SourceConfigureArgs& args);

// The stored receipt of a configuration beside what the manifest holds now;
// JSON whatever --json says. Reads only.
core::Status run_source_configure_status(Frame& frame, const SourceConfigureStatusArgs& args);

// The mutation directory of a preview fingerprint's digits, below the runtime directory.
std::filesystem::path configuration_directory(const std::filesystem::path& runtime, std::string_view digits);

}  // namespace kiv::cli::onboarding
