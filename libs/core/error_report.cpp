#include "core/error_report.hpp"

#include "core/codec/record_layout.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(ErrorReport, .fields = {field<&R::code>(), field<&R::message>(),
                                          field<&R::details>().omit_when_absent()});

}  // namespace kiv::core::codec

namespace kiv::core {
namespace {

constexpr std::string_view kInspectSourceLocally = "Inspect the indicated source locally.";

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::optional<Json> details_of(const Error& e) {
  Json d = Json::object();
  switch (e.kind) {
    case ErrorKind::IntakePreflightRejected:
      d["can_apply"] = false;
      d["source_issues"] = e.issues;
      d["source_write_performed"] = e.intake_staged;
      d["runtime_write_performed"] = e.intake_staged;
      d["intake_staged"] = e.intake_staged;
      d["configuration_write_performed"] = false;
      return d;
    case ErrorKind::RevisionConflict:
      d["expected"] = e.expected;
      d["actual"] = e.actual;
      return d;
    case ErrorKind::CheckpointRevisionConflict:
      d["expected"] = e.expected;
      d["actual"] = e.actual;
      d["revision_scope"] = "project";
      d["next_action"] =
          "Read project_revision from session show or kiv_session_get, review intervening changes and retry with "
          "the project revision (CLI: --expected-project-revision; MCP: expected_revision); session.revision is "
          "not the write precondition.";
      return d;
    case ErrorKind::RuleViolation:
      return secrets::rejection_details(e.text);
    case ErrorKind::SensitiveSource: {
      if (auto r = secrets::rejection_details(e.text)) d = std::move(*r);
      d["location"] = location_to_json(e.location);
      d["rule"] = "source.public_content";
      auto category = secrets::rejection_category(e.text);
      d["repair"] = std::string(category ? secrets::next_action(*category) : kInspectSourceLocally);
      return d;
    }
    case ErrorKind::ProposalRequired:
      d["proposal_id"] = e.proposal_id;
      d["reason"] = e.text;
      d["source_write_performed"] = false;
      return d;
    case ErrorKind::MutationIncomplete:
      d["proposal_id"] = e.proposal_id;
      d["attempt_event_id"] = e.attempt_id;
      d["reason"] = e.text;
      return d;
    case ErrorKind::WorkActionIncomplete:
      d["proposal_id"] = e.proposal_id;
      d["stage"] = e.stage;
      d["reason"] = e.text;
      d["source_write_performed"] = nullptr;
      return d;
    case ErrorKind::CheckpointIncomplete:
      d["attempt_id"] = e.attempt_id;
      d["reason"] = e.text;
      return d;
    case ErrorKind::ContextIncomplete:
      d["next_action"] = std::string(kContextGapNotice);
      d["incomplete_checkpoint_allowed"] = true;
      d["checkpoint_updates_source_work"] = false;
      return d;
    case ErrorKind::BudgetExceeded:
      d["required"] = e.expected;
      d["budget"] = e.actual;
      return d;
    case ErrorKind::InvalidSource:
      d["location"] = location_to_json(e.diagnostic.location);
      d["rule"] = e.diagnostic.rule;
      d["repair"] = e.diagnostic.repair;
      return d;
    case ErrorKind::ProtocolUnsupported: {
      d["requested"] = e.requested;
      Json supported = Json::array();
      for (uint32_t v : e.supported) supported.push_back(v);
      d["supported"] = std::move(supported);
      d["source_write_performed"] = false;
      d["runtime_write_performed"] = false;
      return d;
    }
    case ErrorKind::CapabilityUnavailable:
      d["unknown"] = string_array(e.unknown);
      d["unsupported"] = string_array(e.unsupported);
      d["source_write_performed"] = false;
      d["runtime_write_performed"] = false;
      return d;
    default:
      return std::nullopt;
  }
}

bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

std::string integer_text(const Json& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
}

}  // namespace

ErrorReport render_report(const Error& error) {
  ErrorReport report;
  report.code = std::string(error.code());
  report.message = secrets::redact_text(error.display());
  if (auto details = details_of(error)) report.details = secrets::redact_value(*details);
  return report;
}

std::string render_details_text(const std::optional<Json>& details) {
  if (!details || !details->is_object()) return {};
  std::string out;
  auto location = details->find("location");
  if (location != details->end() && location->is_object()) {
    auto locator = location->find("locator");
    if (locator != location->end() && locator->is_string()) {
      out += "\n  Source: " + locator->get<std::string>();
      auto line = location->find("line");
      if (line != location->end() && is_non_negative_integer(*line)) {
        out += ":" + integer_text(*line);
        auto column = location->find("column");
        if (column != location->end() && is_non_negative_integer(*column)) out += ":" + integer_text(*column);
      }
    }
    auto pointer = location->find("pointer");
    if (pointer != location->end() && pointer->is_string()) out += "\n  Field: " + pointer->get<std::string>();
  }
  for (auto [key, label] : {std::pair{"rule", "Rule"}, {"repair", "Repair"}}) {
    auto member = details->find(key);
    if (member != details->end() && member->is_string())
      out += std::string("\n  ") + label + ": " + member->get<std::string>();
  }
  return secrets::redact_text(out);
}

std::string error_report_to_json(const ErrorReport& report) { return codec::to_text(report); }
std::string error_report_to_pretty_text(const ErrorReport& report) { return codec::to_pretty_text(report); }

}  // namespace kiv::core
