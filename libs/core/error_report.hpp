// The report into which every Error is rendered at a program boundary: a
// code, a message and optional structured details, with message and details
// redacted so that a report never echoes a secret.
#pragma once

#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core {

struct ErrorReport {
  std::string code;
  std::string message;
  std::optional<Json> details;  // always an object when present
};

// Never fails; the error is only read.
ErrorReport render_report(const Error& error);

// The text that follows the message in the text form of a report: one
// "\n  Label: value" line per location, rule and repair member; empty when
// there is nothing to show.
std::string render_details_text(const std::optional<Json>& details);

// How a text names one entry of a refused intake's source issues: its domain and its source's path, the
// document within a folder source where the issue's locator is one ("decisions docs/adr/0003-go.md"), else
// the locator; "(unnamed source)" when it names none of them.
std::string source_issue_name(const Json& issue);

std::string error_report_to_pretty_text(const ErrorReport& report);

}  // namespace kiv::core

namespace kiv::core::codec {
KIV_RECORD(ErrorReport);
// JSON form of a location: always the four keys, null for absent values.
KIV_RECORD(DiagnosticLocation);
}  // namespace kiv::core::codec
