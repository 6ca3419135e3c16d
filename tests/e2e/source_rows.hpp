// What the end-to-end tests read of a project besides the program's output:
// the registered sources as the store holds them; and what they read of a
// text the program printed: one member of its JSON document, members of a
// pretty JSON text as written, and its lines.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kiv_e2e {

// The active sources of an indexed project, by the last part of their locator: id and fingerprint.
std::map<std::string, std::pair<std::string, std::string>> source_ids_and_fingerprints(
    const std::filesystem::path& root);

// The member at a JSON pointer of a printed document: a string as it is, any other value as compact JSON;
// empty when the document or the member is missing.
std::string json_text_at(const std::string& json, const std::string& pointer);

// Reads the one JSON member `"key": value` of a pretty JSON text as written,
// up to the end of its line; a test needs no JSON reader for scalar members.
std::string member_line(const std::string& json, const std::string& key);

// The text member `key` of the object member `object` of a pretty JSON text
// (both one level deep): "<absent>" when there is none.
std::string nested_text(const std::string& json, const std::string& object, const std::string& key);

// The object member `key` of a pretty JSON text, one level deep, as written
// over its lines (still JSON); "<absent>" when there is none.
std::string object_member(const std::string& json, const std::string& key);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace kiv_e2e
