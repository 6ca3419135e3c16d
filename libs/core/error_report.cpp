/*
 * Turns an Error into the code, message and JSON details that leave the program, and those details
 * into indented text for people. render_report asks details_of for the JSON of the error's kind:
 * typed details written through the record layouts, plus the constant members that kind adds.
 * Message and details are redacted last, once complete. render_details_text sees only that JSON,
 * not the Error, so it finds values by key and skips what is missing or of another type; renaming
 * a key in a layout or in details_of makes its line vanish without an error.
 */
#include "core/error_report.hpp"

#include "core/codec/record_layout.hpp"
#include "core/error_details.hpp"
#include "core/secrets/rejection.hpp"
#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::codec {
// SecretRejectionDetails and SensitiveSourceDetails have no record here: details_of builds their
// JSON itself, partly through secrets::rejection_details.
KIV_RECORD(IntakePreflightDetails);
KIV_RECORD(SourceIssuesDetails);
KIV_RECORD(RevisionConflictDetails);
KIV_RECORD(BudgetExceededDetails);
KIV_RECORD(ProposalRequiredDetails);
KIV_RECORD(MutationIncompleteDetails);
KIV_RECORD(WorkActionIncompleteDetails);
KIV_RECORD(CheckpointIncompleteDetails);
KIV_RECORD(ProtocolUnsupportedDetails);
KIV_RECORD(CapabilityUnavailableDetails);
KIV_RECORD(SchemaMismatchDetails);
KIV_RECORD(RefusedPathDetails);

// An error without details is written with two keys, code and message, not with a null third one.
KIV_RECORD_LAYOUT(ErrorReport, .fields = {field<&R::code>(), field<&R::message>(),
                                          field<&R::details>().omit_when_absent()});
// No field is omitted when absent, so an unset line arrives as null; render_details_text therefore
// has to test the type of a value, not just its presence.
KIV_RECORD_LAYOUT(DiagnosticLocation, .fields = {field<&R::locator>(), field<&R::pointer>(),
                                                 field<&R::line>(), field<&R::column>()});
// The field takes the key that SourceIssuesDetails uses too, so the one loop over source_issues in
// render_details_text serves both kinds.
KIV_RECORD_LAYOUT(IntakePreflightDetails,
                  .fields = {field<&R::issues>("source_issues"), field<&R::intake_staged>()});
KIV_RECORD_LAYOUT(SourceIssuesDetails,
                  .fields = {field<&R::source_issues>(), field<&R::project_revision>().omit_when_absent()});
KIV_RECORD_LAYOUT(RevisionConflictDetails, .fields = {field<&R::expected>(), field<&R::actual>()});
KIV_RECORD_LAYOUT(BudgetExceededDetails, .fields = {field<&R::required>(), field<&R::budget>()});
KIV_RECORD_LAYOUT(ProposalRequiredDetails, .fields = {field<&R::proposal_id>()});
KIV_RECORD_LAYOUT(MutationIncompleteDetails,
                  .fields = {field<&R::proposal_id>(), field<&R::attempt_event_id>()});
KIV_RECORD_LAYOUT(WorkActionIncompleteDetails, .fields = {field<&R::proposal_id>(), field<&R::stage>()});
KIV_RECORD_LAYOUT(CheckpointIncompleteDetails, .fields = {field<&R::attempt_id>()});
KIV_RECORD_LAYOUT(ProtocolUnsupportedDetails, .fields = {field<&R::requested>(), field<&R::supported>()});
KIV_RECORD_LAYOUT(CapabilityUnavailableDetails, .fields = {field<&R::unknown>(), field<&R::unsupported>()});
// A missing found means that nothing stood there, which differs from a found text that is empty.
KIV_RECORD_LAYOUT(SchemaMismatchDetails, .fields = {field<&R::member>(), field<&R::expected>(),
                                                    field<&R::found>().omit_when_absent()});
KIV_RECORD_LAYOUT(RefusedPathDetails, .fields = {field<&R::path>()});

}  // namespace kiv::core::codec

namespace kiv::core {
namespace {

constexpr std::string_view kInspectSourceLocally = "Inspect the indicated source locally.";

// The written form of an error's typed details, with the constant members
// that the kind's report always carries.
template <class D>
Json written(const Error& e) {
  // Every constructor of such a kind attaches its details; an error assembled by hand without them
  // reports the members' defaults rather than failing.
  const D* held = e.details<D>();
  // A default D keeps the usual keys: a RevisionConflict without details reports expected 0 and
  // actual 0.
  return codec::to_json(held ? *held : D{});
}

// Chooses the details by kind, not by report code, because kinds share codes:
// IntakePreflightRejected reports as SourceStale and SensitiveSource as RuleViolation, with
// members of their own. Nullopt means that the report has no details at all, not an empty object.
// Nothing is redacted here; render_report does that with the result.
std::optional<Json> details_of(const Error& e) {
  Json d = Json::object();
  switch (e.kind) {
    case ErrorKind::IntakePreflightRejected: {
      d = written<IntakePreflightDetails>(e);
      const auto* preflight = e.details<IntakePreflightDetails>();
      // Without typed details nothing counts as staged, which agrees with the default that written
      // reports for intake_staged.
      bool staged = preflight && preflight->intake_staged;
      d["can_apply"] = false;
      // Both flags follow intake_staged: true there gives true for source and runtime, while
      // can_apply and the configuration flag stay false either way.
      d["source_write_performed"] = staged;
      d["runtime_write_performed"] = staged;
      d["configuration_write_performed"] = false;
      return d;
    }
    case ErrorKind::SourceStale:
      // Only a refusal that names the issues behind it has details.
      if (!e.details<SourceIssuesDetails>()) return std::nullopt;
      return written<SourceIssuesDetails>(e);
    case ErrorKind::RevisionConflict:
      return written<RevisionConflictDetails>(e);
    case ErrorKind::CheckpointRevisionConflict:
      // The numbers are written as for RevisionConflict; the two added members tell the reader
      // that they count project revisions, not session ones.
      d = written<RevisionConflictDetails>(e);
      d["revision_scope"] = "project";
      d["next_action"] =
          "Read project_revision from session show or kiv_session_get, review intervening changes and retry "
          "with "
          "the project revision (CLI: --expected-project-revision; MCP: expected_revision); session.revision "
          "is "
          "not the write precondition.";
      return d;
    case ErrorKind::RuleViolation: {
      // The attached type tells the refusals apart, not the text: a refused path yields only that
      // path, a classifier rejection its category details, and an error that merely reads like a
      // rejection yields none.
      if (e.details<RefusedPathDetails>()) return written<RefusedPathDetails>(e);
      auto* rejection = e.details<SecretRejectionDetails>();
      if (!rejection) return std::nullopt;
      return secrets::rejection_details(rejection->category);
    }
    case ErrorKind::SensitiveSource: {
      auto* source = e.details<SensitiveSourceDetails>();
      // This assignment replaces the whole object, so it has to come before location, rule and
      // repair are added.
      if (source->category) d = secrets::rejection_details(*source->category);
      d["location"] = codec::to_json(source->location);
      d["rule"] = "source.public_content";
      d["repair"] =
          std::string(source->category ? secrets::next_action(*source->category) : kInspectSourceLocally);
      return d;
    }
    case ErrorKind::ProposalRequired:
      d = written<ProposalRequiredDetails>(e);
      // The reason is the bare text of the error, while the report's message is its display form.
      d["reason"] = e.text;
      d["source_write_performed"] = false;
      return d;
    case ErrorKind::MutationIncomplete:
      d = written<MutationIncompleteDetails>(e);
      d["reason"] = e.text;
      return d;
    case ErrorKind::WorkActionIncomplete:
      d = written<WorkActionIncompleteDetails>(e);
      d["reason"] = e.text;
      // JSON null rather than a boolean: the report claims neither that the source was written nor
      // that it was not.
      d["source_write_performed"] = nullptr;
      return d;
    case ErrorKind::CheckpointIncomplete:
      d = written<CheckpointIncompleteDetails>(e);
      d["reason"] = e.text;
      return d;
    // No typed details are read for this kind: its members are constants added to the empty object
    // made above, and the error's own text is not among them.
    case ErrorKind::ContextIncomplete:
      d["next_action"] = std::string(kContextGapNotice);
      d["incomplete_checkpoint_allowed"] = true;
      d["checkpoint_updates_source_work"] = false;
      return d;
    case ErrorKind::BudgetExceeded:
      return written<BudgetExceededDetails>(e);
    case ErrorKind::InvalidSource: {
      auto* diagnostic = e.details<SourceDiagnostic>();
      d["location"] = codec::to_json(diagnostic->location);
      d["rule"] = diagnostic->rule;
      d["repair"] = diagnostic->repair;
      return d;
    }
    case ErrorKind::ProtocolUnsupported:
      d = written<ProtocolUnsupportedDetails>(e);
      d["source_write_performed"] = false;
      d["runtime_write_performed"] = false;
      return d;
    case ErrorKind::CapabilityUnavailable:
      d = written<CapabilityUnavailableDetails>(e);
      d["source_write_performed"] = false;
      d["runtime_write_performed"] = false;
      return d;
    case ErrorKind::InvalidInput: {
      // Only a value that did not fit its record says where; every other such error has no details. (A
      // reading error of kind Json says what it met in its own message.)
      const auto* mismatch = e.details<SchemaMismatchDetails>();
      // A default record would claim, through its empty member, that the whole value failed, so
      // absent details end the case here instead of going through written.
      if (!mismatch) return std::nullopt;
      return codec::to_json(*mismatch);
    }
    // A kind without a case reports no details even if the error carries some, so a new kind with
    // typed details needs its own case.
    default:
      return std::nullopt;
  }
}

// The unsigned test comes first because is_number_integer also accepts unsigned values, and one
// above the int64_t range could turn negative in the conversion. Floating-point numbers fail both
// tests, so 12.0 is refused.
bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Expects an integer, as is_non_negative_integer establishes; reading by the stored signedness
// keeps large unsigned values intact.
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

// Picks a base name from path, locator or mapping, in that order, extends a folder path to the
// document below it, then puts the domain in front. A member of another type counts as missing.
std::string source_issue_name(const Json& issue) {
  const auto text_of = [](const Json& object, const char* key) -> std::string {
    if (!object.is_object()) return {};
    auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  const auto source = issue.is_object() ? issue.find("source") : issue.end();
  const std::string path = source != issue.end() ? text_of(*source, "path") : std::string();
  const std::string locator = text_of(issue, "locator");
  std::string named = !path.empty() ? path : !locator.empty() ? locator : text_of(issue, "mapping");
  // A document of a folder source: the locator names a file below the folder's path.
  const size_t below = path.empty() ? std::string::npos : locator.rfind("/" + path + "/");
  // The 2 counts the slashes around the path, so at least one character must follow the folder.
  // With path docs/adr and locator /p/docs/adr/0003-go.md, below is 2, 2 + 8 + 2 = 12 is less than
  // 22, and the rest from 11 on is /0003-go.md. The locator /p/docs/adr/ has just 12 characters
  // and keeps the plain path.
  if (below != std::string::npos && below + path.size() + 2 < locator.size())
    named = path + locator.substr(below + 1 + path.size());
  const std::string domain = text_of(issue, "domain");
  if (!domain.empty()) named = named.empty() ? domain : domain + " " + named;
  return named.empty() ? std::string("(unnamed source)") : named;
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
      // The column is shown only after a valid line: line -1 with column 4 shows neither, because
      // a single number behind the locator would read as a line.
      if (line != location->end() && is_non_negative_integer(*line)) {
        out += ":" + integer_text(*line);
        auto column = location->find("column");
        if (column != location->end() && is_non_negative_integer(*column)) out += ":" + integer_text(*column);
      }
    }
    // Looked up apart from the locator, so a field can be named without a source. An empty pointer
    // still gets its label; an absent or null one does not.
    auto pointer = location->find("pointer");
    if (pointer != location->end() && pointer->is_string())
      out += "\n  Field: " + pointer->get<std::string>();
  }
  // A value that did not fit its record: the member that failed, what it takes and what stood there.
  auto member = details->find("member");
  if (member != details->end() && member->is_string()) {
    out += "\n  Member: " + (member->get_ref<const std::string&>().empty() ? std::string("(the whole value)")
                                                                           : member->get<std::string>());
    // Looked up only beside a member, because RevisionConflict has an expected too, a number that
    // belongs to no member.
    for (auto [key, label] : {std::pair{"expected", "Expected"}, {"found", "Found"}}) {
      auto shown = details->find(key);
      if (shown != details->end() && shown->is_string())
        out += std::string("\n  ") + label + ": " + shown->get<std::string>();
    }
  }
  for (auto [key, label] : {std::pair{"rule", "Rule"}, {"repair", "Repair"}}) {
    auto member = details->find(key);
    if (member != details->end() && member->is_string())
      out += std::string("\n  ") + label + ": " + member->get<std::string>();
  }
  // The sources that stopped a refused intake, with their own location, rule
  // and repair one level further in; or those that left a refresh incomplete,
  // each with its own message.
  auto issues = details->find("source_issues");
  if (issues != details->end() && issues->is_array()) {
    for (const Json& issue : *issues) {
      if (!issue.is_object()) continue;
      out += "\n  Source issue: " + source_issue_name(issue);
      auto error = issue.find("error");
      // Without an error object the issue speaks through its own message, and there are no nested
      // details to visit.
      if (error == issue.end() || !error->is_object()) {
        auto message = issue.find("message");
        if (message != issue.end() && message->is_string()) out += ": " + message->get<std::string>();
        continue;
      }
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) out += ": " + message->get<std::string>();
      auto nested = error->find("details");
      if (nested == error->end()) continue;
      const std::string inner = render_details_text(Json(*nested));
      // Moves each nested line two spaces further in. For "\n  Source: a\n  Rule: r" the first
      // pass finds the next break at 12 and appends the text between with a new break and two more
      // spaces; the second starts at 12. Searching from start + 1 steps past the current break, so
      // the loop advances.
      for (size_t start = 0; start < inner.size();) {
        size_t end = inner.find('\n', start + 1);
        if (end == std::string::npos) end = inner.size();
        out += "\n  " + inner.substr(start + 1, end - start - 1);
        start = end;
      }
    }
  }
  // Callers may pass details that did not come through render_report, so the finished text is
  // screened once more.
  return secrets::redact_text(out);
}

std::string error_report_to_pretty_text(const ErrorReport& report) {
  return codec::to_pretty_text(report);
}

}  // namespace kiv::core
