// What a refresh of a project's sources, or a snapshot of their state, says
// source by source: the summary a command reports and compares, with one
// entry per source and one issue per failed step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::records {

// The project revisions a refresh spans.
struct ChangeWindow {
  uint64_t after_revision = 0;
  uint64_t through_revision = 0;
  bool operator==(const ChangeWindow&) const = default;
};

struct ProjectionSourceEntry {
  std::string source_id;  // ULID
  std::string locator;
  std::string action;  // indexed, unchanged, pending, failed, unavailable, retired; "recorded" in a snapshot
  uint64_t source_revision = 0;
  SourceFreshness freshness = SourceFreshness::Stale;
  std::vector<std::string> warnings;
  bool operator==(const ProjectionSourceEntry&) const = default;
};

struct ProjectionIssue {
  std::string mapping;  // the manifest mapping or step the failure belongs to
  std::optional<std::string> locator;
  std::string code;
  std::string message;
  std::optional<Json> details;
  bool operator==(const ProjectionIssue& o) const {
    return mapping == o.mapping && locator == o.locator && code == o.code && message == o.message &&
           details.has_value() == o.details.has_value() &&
           (!details || json::json_equal(*details, *o.details));
  }
};

struct ProjectionSummary {
  bool ok = true;
  std::string project_id;  // ULID
  uint64_t project_revision = 0;
  ChangeWindow change_window;
  bool projection_complete = true;
  uint64_t indexed = 0;
  uint64_t unchanged = 0;
  uint64_t retired = 0;
  uint64_t pending = 0;
  std::vector<ProjectionSourceEntry> sources;
  std::vector<ProjectionIssue> issues;
  bool operator==(const ProjectionSummary&) const = default;
};

// Records a failed step: `ok` becomes false (`projection_complete` is left
// as it is); mapping and locator are redacted, the error rendered as its report.
void add_issue(ProjectionSummary& summary, std::string_view mapping, std::optional<std::string_view> locator,
               const Error& error);

}  // namespace kiv::core::records

namespace kiv::core::codec {
KIV_RECORD(records::ChangeWindow);
KIV_RECORD(records::ProjectionSourceEntry);
KIV_RECORD(records::ProjectionIssue);
KIV_RECORD(records::ProjectionSummary);
}  // namespace kiv::core::codec
