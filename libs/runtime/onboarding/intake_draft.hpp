// The intake draft: the reviewable proposal of an intake. It carries the
// inventory and Git facts it was made from (sealed by their fingerprint), the
// proposed manifest, the intake documents to create, and what the intake
// found missing or ambiguous. `init` prints it, saves it for review with
// --write-draft, keeps it as `.kiv/intake/inventory.json`, and reads an edited
// copy back with --from-draft.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/onboarding/intake_inventory.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::onboarding {

inline constexpr uint32_t kIntakeDraftSchemaVersion = 1;
// The root a draft names: the folder it describes, whatever its path, so that
// the copy kept in `.kiv/intake` (which a repository carries) holds no absolute
// path. Its inventory fingerprint is what binds it to that folder's content.
inline constexpr std::string_view kDraftProjectRoot = ".";

struct IntakeDraft {
  uint32_t schema_version = kIntakeDraftSchemaVersion;
  // kDraftProjectRoot; a draft written before holds the canonical root as text
  std::string project_root;
  std::string inventory_fingerprint;
  std::vector<FileFact> inventory;  // in walk order
  core::Json git;                   // the Git facts object
  source::manifest::Manifest authority_mapping;
  std::map<std::string, std::string> generated_files;  // project-relative path -> complete text
  std::vector<std::string> gaps;
  std::vector<std::string> ambiguous_domains;
  std::vector<std::string> observations;
  bool operator==(const IntakeDraft&) const = default;
};

// The file form: pretty, members in declared order, no final line feed.
std::string draft_file_text(const IntakeDraft& draft);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::IntakeDraft);
}  // namespace kiv::core::codec
