// The project manifest, `.kiv/project.toml`: the project's name and settings
// and, one entry each, the documents the system indexes (their domain, role,
// location and adapter). Every command that refreshes or edits sources loads
// it first, so loading is kept cheap.
//
// The TOML text is read by toml++ into a JSON value and the records below are
// read from that value by the record codec; only the checks on top are here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::source::manifest {

inline constexpr uint64_t kManifestReadCap = 65536;
inline constexpr std::string_view kManifestRelativePath = ".kiv/project.toml";

enum class AuthorityMode : uint8_t { SourceFirst };
enum class ContextProfile : uint8_t { Standard, Minimal };

struct ProjectConfig {
  std::string name;
  std::optional<std::string> external_key;
  AuthorityMode authority_mode = AuthorityMode::SourceFirst;
  std::vector<std::string> authorized_roots;  // paths, relative to the project root or absolute
  ContextProfile context_profile = ContextProfile::Standard;
  bool operator==(const ProjectConfig&) const = default;
};

struct SourceSpec {
  std::string domain;  // goal, plan, rules, ledger, decisions
  std::string role;    // primary, supporting
  std::optional<std::string> path;
  std::optional<std::string> locator;
  std::string adapter;
  core::Json options = core::Json::object();  // the adapter's TOML options table: no null, signed integers
  bool operator==(const SourceSpec&) const = default;
};

struct Manifest {
  ProjectConfig project;
  std::vector<SourceSpec> sources;
  bool operator==(const Manifest&) const = default;
};

// The six adapter ids.
inline constexpr std::string_view kAdapters[] = {"yaml-ledger-v1",     "yaml-workstream-ledger-v1",
                                                 "markdown-ledger-v1", "markdown-heading-v1",
                                                 "markdown-rules-v1",  "markdown-directory-v1"};

// The source's location text: its locator when given, else its path.
std::string location_text(const SourceSpec& spec);

// The key the store knows the project by: its external key when given, else its name.
inline const std::string& project_key(const ProjectConfig& project) {
  return project.external_key ? *project.external_key : project.name;
}

// Reads `.kiv/project.toml` under the root (canonicalised; the manifest must
// resolve inside it), exactly opened, capped at 64 KiB, then parse_manifest.
core::Result<Manifest> load_manifest(const std::filesystem::path& project_root);
// Screens, parses and validates manifest text. Errors: the secret rejection,
// "invalid source manifest TOML", "source manifest does not match its schema",
// and validate_manifest's.
core::Result<Manifest> parse_manifest(std::string_view text);
// The manifest rules, stopping at the first failure.
core::Status validate_manifest(const Manifest& manifest);

// The canonical project root and the canonical authorized roots, sorted by path
// and without repeats. Errors: Io (cannot canonicalise), InvalidInput
// "authorized root must be a directory".
core::Result<std::vector<std::filesystem::path>> resolve_authorized_roots(
    const ProjectConfig& config, const std::filesystem::path& project_root);

// True when there is at least one active source and every source's stored
// mapping configuration has `context_profile` "minimal".
bool is_minimal_context_profile(const std::vector<core::Json>& active_source_configs);

// True when `path` equals `root` or lies below it, compared by whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kiv::source::manifest

namespace kiv::core::codec {
KIV_ENUM(source::manifest::AuthorityMode, "source_first");
KIV_ENUM(source::manifest::ContextProfile, "standard", "minimal");
KIV_RECORD(source::manifest::ProjectConfig);
KIV_RECORD(source::manifest::SourceSpec);
KIV_RECORD(source::manifest::Manifest);
}  // namespace kiv::core::codec
