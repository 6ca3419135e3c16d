// The records of other layers as a context's output carries them: a rule with
// its provenance flattened into it, a registered source's row, and the list
// entries of the rules context and the dependency resolution (a rule with its
// source, a rule with its applicability, an unavailable dependency).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "core/query/scope_paths.hpp"
#include "store/records/source_record.hpp"

namespace kiv::context::values {

// A registered source's row, as the store reads it.
using SourceRecord = store::records::Source;

// A rule as its JSON forms write it: the projection provenance at the top level.
struct RuleView {
  std::string id;  // ULID
  std::string external_key;
  uint64_t revision = 0;
  core::SourceRef source_ref;
  std::string text;
  std::optional<core::Severity> severity;
  std::optional<core::Scope> scope;
  std::vector<std::string> unresolved;
};
RuleView rule_view(const core::Rule& rule);
core::Rule rule_from_view(RuleView view);

struct SourcedRule {
  core::Rule item;
  SourceRecord source;
  uint64_t project_revision = 0;
  bool operator==(const SourcedRule&) const = default;
};

using Applicability = core::query::RuleApplicability;

struct RuleApplicability {
  SourcedRule rule;
  Applicability applicability = Applicability::Unknown;
  std::vector<std::string> reasons;  // sorted, without repeats
  bool operator==(const RuleApplicability&) const = default;
};

struct UnavailableDependency {
  std::string edge_id;  // ULID
  std::string from_work_key;
  bool operator==(const UnavailableDependency&) const = default;
};

core::Json serialize_rule(const core::Rule& rule);
// Compact text, fields in declaration order.
std::string write_rule_json(const core::Rule& rule);

}  // namespace kiv::context::values

namespace kiv::core::codec {
KIV_RECORD(context::values::RuleView);
KIV_RECORD(context::values::SourcedRule);
KIV_RECORD(context::values::RuleApplicability);
KIV_RECORD(context::values::UnavailableDependency);
}  // namespace kiv::core::codec
