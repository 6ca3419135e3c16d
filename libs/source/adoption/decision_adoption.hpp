// Adopting and superseding a decision, prepared without writing: the reviewed version of the
// document is proved current, its YAML front matter alone is rewritten (status, and the adoption
// or the superseding version), and the result is read back to prove that only the transition
// happened and that the written adoption holds for the new document.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/document/document_edit.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::adoption {

enum class AdoptionMode { Adopt, Supersede };

// The document text with the front matter's top-level keys of `changes` (a JSON object) set and
// every other byte kept. The front matter must name `id` and `status` as strings under those
// canonical keys, and must read back as exactly the old metadata with the changes.
core::Result<std::string> rewrite_decision_metadata(std::string_view text, const core::Json& changes);

// Adopt: the adoption's candidate, proposed (or accepted earlier by an adoption that no longer
// holds), becomes accepted with the adoption recorded. Supersede: the adoption's `supersedes`
// version, accepted, becomes superseded by the candidate. `source` is the registered row of the
// document the version names; `known_ids` its projected objects.
core::Result<document::PreparedDocument> prepare_adoption(const std::filesystem::path& root,
                                                          const store::records::Source& source,
                                                          const core::DecisionAdoption& adoption,
                                                          AdoptionMode mode,
                                                          const document::KnownIds& known_ids);

}  // namespace kiv::source::adoption
