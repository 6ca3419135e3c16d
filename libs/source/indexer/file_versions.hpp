// The file versions a refresh read, kept beside the store's database in
// "<db>-sources.cache" so that the next refresh knows an unchanged file by
// its identity instead of reading, hashing and screening it again: each line
// names a source row, the fingerprint of the bytes read and the identity the
// file had when they were read (taken only once its times had settled).
//
// It is a cache and nothing more: whatever it holds is checked against the
// source row (the same fingerprint, still fresh) and the file (the same
// identity) before it answers, a missing, foreign or damaged file is read as
// empty, and one that cannot be written is left as it is. A run writes it
// only when what it learned differs from what it found, through a temporary
// file renamed over it, under the source lock the run holds.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "source/locator/file_identity.hpp"

namespace kiv::source::indexer {

inline constexpr std::string_view kFileVersionsSuffix = "-sources.cache";

struct KnownFileVersion {
  std::string fingerprint;
  locator::FileIdentity identity;
  bool operator==(const KnownFileVersion&) const = default;
};

class FileVersions {
 public:
  // The versions kept beside `database`; none for an in-memory store (an empty path).
  static FileVersions load(const std::filesystem::path& database);

  // What the last run kept for the source row, if anything.
  const KnownFileVersion* find(std::string_view source_id) const;
  // What this run learned of the row's file, to be kept for the next one.
  void keep(const std::string& source_id, KnownFileVersion version);
  // Writes what this run kept unless it is what was found; rows this run did
  // not keep are left out. Failures are ignored: the cache only saves work.
  void save() const;

  // The file's text for `versions`, and the versions that text holds (none
  // unless every line reads back).
  static std::string text_of(const std::map<std::string, KnownFileVersion, std::less<>>& versions);
  static std::optional<std::map<std::string, KnownFileVersion, std::less<>>> read_text(std::string_view text);

 private:
  std::filesystem::path path_;
  std::map<std::string, KnownFileVersion, std::less<>> found_;
  std::map<std::string, KnownFileVersion, std::less<>> kept_;
};

}  // namespace kiv::source::indexer
