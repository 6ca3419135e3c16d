// Evidence that no `kiv` command records yet, recorded into a test project
// through the store as `evidence add` will record it. Kept out of the test
// file so that the program's name there does not meet the library's namespace.
#pragma once

#include <filesystem>
#include <string>

// A locally verified report of `work` for `source_sha` under `key`, at
// `locator` (relative to the root) holding `report`. The error's display text, or empty.
std::string record_report_evidence(const std::filesystem::path& root, const std::string& work,
                                   const std::string& key, const std::string& locator,
                                   const std::string& report, const std::string& source_sha);
