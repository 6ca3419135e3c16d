// What the end-to-end tests read of a project besides the program's output:
// the registered sources as the store holds them, and one member of a JSON
// document the program printed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace kiv_e2e {

// The active sources of an indexed project, by the last part of their locator: id and fingerprint.
std::map<std::string, std::pair<std::string, std::string>> source_ids_and_fingerprints(
    const std::filesystem::path& root);

// The member at a JSON pointer of a printed document: a string as it is, any other value as compact JSON;
// empty when the document or the member is missing.
std::string json_text_at(const std::string& json, const std::string& pointer);

}  // namespace kiv_e2e
