// How a writer's plan names the files of its project, so that moving the
// project folder changes nothing a receipt holds. A plan is kept with the
// root "." and every file below the root by its project-relative path (a
// source's file URL as well); in use, each name is resolved at the project's
// root as it is now. A plan of an older writer names its files absolutely,
// below the root it records: its names are moved from that root to today's,
// as a rebind moves the store's, and the plan itself stays as it was written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "store/records/source_record.hpp"

namespace kiv::runtime::mutation {

// The root a plan records when it names its files from the project root.
inline constexpr std::string_view kPortableRoot = ".";

class ProjectPaths {
 public:
  // The names of a plan recorded at `recorded` (kPortableRoot, or the
  // absolute root an older plan recorded), used at the canonical `root`.
  explicit ProjectPaths(std::filesystem::path root, std::string recorded = std::string(kPortableRoot));

  const std::filesystem::path& root() const { return root_; }
  // Whether the plan recorded its root as a path of its own (an older plan).
  bool recorded_absolute() const { return recorded_ != kPortableRoot; }

  // The recorded forms: a path or file URL below the root by its relative
  // path, anything else (a Git locator, a file elsewhere) as it is.
  std::string portable_path(std::string_view absolute) const;
  std::string portable_locator(std::string_view locator) const;
  store::records::Source portable(store::records::Source source) const;

  // The forms in use: a relative name at the root; an older plan's absolute
  // name below its recorded root at the same place below this one.
  std::string path(std::string_view recorded) const;
  std::string locator(std::string_view recorded) const;
  store::records::Source resolved(store::records::Source source) const;

 private:
  std::filesystem::path root_;
  std::string recorded_;
  std::string root_url_;      // the root's file URL with a trailing "/"
  std::string recorded_url_;  // the recorded root's, for an older plan
};

}  // namespace kiv::runtime::mutation
