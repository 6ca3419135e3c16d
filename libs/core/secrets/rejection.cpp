#include "core/secrets/rejection.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/error_details.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/findings.hpp"
#include "core/secrets/internal/scan_limits.hpp"
#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

Status reject_if(std::optional<SensitiveCategory> category) {
  if (category) return fail(rejection_error(*category));
  return {};
}

Status reject_credentials_at(const Json& value, int depth) {
  if (value.is_string()) return reject_credentials_in_text(value.get_ref<const std::string&>());
  if (!value.is_array() && !value.is_object()) return {};
  // Too deep to walk: refused rather than let through unchecked.
  if (depth > json::kMaxDepth) return fail(rejection_error(SensitiveCategory::Credential));
  if (value.is_array()) {
    for (const auto& e : value) KIV_TRY(reject_credentials_at(e, depth + 1));
    return {};
  }
  for (const auto& [key, v] : value.items()) {
    KIV_TRY(reject_credentials_in_text(key));
    KIV_TRY(reject_credentials_at(v, depth + 1));
  }
  return {};
}

Json redact_value_at(const Json& value, int depth) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (!value.is_array() && !value.is_object()) return value;
  if (depth > json::kMaxDepth) return std::string(kWithheldText);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(redact_value_at(e, depth + 1));
    return out;
  }
  for (const auto& [key, v] : value.items())
    if (classify_text(key)) return std::string(kWithheldText);
  Json out = Json::object();
  for (const auto& [key, v] : value.items()) {
    out[key] = is_labelled_entry(key, v) ? Json(std::string(kWithheldText)) : redact_value_at(v, depth + 1);
  }
  return out;
}

// Words joined by single spaces.
std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = text::decode_utf8(s, i, &n);
    if (text::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// Byte length of the first `chars` characters (the whole text when shorter).
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t k = 0; k < chars && i < s.size(); ++k) {
    size_t n;
    text::decode_utf8(s, i, &n);
    i += n;
  }
  return i;
}

// Printable ASCII words with single spaces between them: collapse_whitespace leaves such a text
// as it is, and its characters are its bytes.
bool ascii_words_collapsed(std::string_view s) {
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) return false;
  char before = 0;
  for (char c : s) {
    if (c < ' ' || c > '~' || (c == ' ' && before == ' ')) return false;
    before = c;
  }
  return true;
}

}  // namespace

std::string rejection_message(SensitiveCategory category) {
  std::string m(kRejectionMessagePrefix);
  m += "; category=";
  m += category_name(category);
  return m;
}

Error rejection_error(SensitiveCategory category) {
  return Error::with_details(ErrorKind::RuleViolation, rejection_message(category),
                             SecretRejectionDetails{category});
}

std::string_view next_action(SensitiveCategory category) {
  switch (category) {
    case SensitiveCategory::Credential:
      return "Real credentials must not be stored or managed by KIV. Keep this file outside registered "
             "sources "
             "(remove it from the source manifest) and keep real values in env/secret management; inside KIV "
             "use "
             "only explicit placeholders such as ${VAR} or [redacted].";
    case SensitiveCategory::LabelledValue:
      return "If this is a real secret, it must not be stored or managed by KIV: keep the file outside "
             "registered "
             "sources and reference ${VAR} or [redacted] inside KIV. If this is a public schema, use a "
             "complete "
             "value-free interface/type declaration or a structured JSON/YAML schema; do not disable "
             "scanning. For "
             "unchanged suspected public file content, use kiv intake review; content or policy changes "
             "require a "
             "new review.";
    case SensitiveCategory::EnvironmentDump:
      return "Real environment dumps must not be stored or managed by KIV. Keep environment files outside "
             "registered sources; inside KIV reference variables as ${VAR} and describe command requirements "
             "in "
             "prose. For unchanged suspected public file content, use kiv intake review; content or policy "
             "changes "
             "require a new review.";
    case SensitiveCategory::PrivatePrompt:
      return "Private prompts must not be stored or managed by KIV. Keep them outside registered sources and "
             "reference their external storage location instead. For public examples misclassified as "
             "private, use "
             "kiv intake review with explicit source-bound decisions.";
  }
  return {};
}

Status reject_secret_str(std::string_view text) {
  return reject_if(classify_text(text));
}

Status reject_secret_text(std::string_view bytes) {
  // A JSON document's texts are its keys and strings, judged as the same value is judged on every other road
  // (a tool's arguments, a stored payload): its quotes and braces are not part of any of them, and read as
  // the value after an assignment they would turn an empty `"password="` into one.
  const size_t first = bytes.find_first_not_of(" \t\n\f\r");
  if (first != std::string_view::npos && (bytes[first] == '[' || bytes[first] == '{'))
    if (auto value = json::parse(bytes)) return reject_if(classify_value(*value));
  // Normalisation reads invalid UTF-8 as U+FFFD, so the bytes classify as their lossy text.
  return reject_if(classify_text(bytes));
}

Status reject_secret_value(const Json& value) {
  return reject_if(classify_value(value));
}

Status reject_secret_record(const Result<Json>& record_json) {
  if (!record_json) {
    const Error& e = record_json.error();
    return fail(e.kind == ErrorKind::Json ? e : Error::json(e.display()));
  }
  return reject_secret_value(*record_json);
}

Status reject_credentials_in_text(std::string_view text) {
  auto results = internal::scan_input(text, 1);
  if (!results.empty() && results.front().category == SensitiveCategory::Credential)
    return fail(rejection_error(SensitiveCategory::Credential));
  return {};
}

Status reject_credentials_in_value(const Json& value) {
  return reject_credentials_at(value, 1);
}

std::string redact_text(std::string_view text) {
  if (classify_text(text)) return std::string(kWithheldText);
  return std::string(text);
}

std::string withhold_findings(std::string_view text) {
  if (!classify_text(text)) return std::string(text);
  std::vector<SecretFinding> found = find_findings(text);
  std::ranges::sort(found, {}, &SecretFinding::start);
  // Overlapping or touching stretches are withheld as one.
  std::vector<std::pair<size_t, size_t>> stretches;
  for (const SecretFinding& finding : found) {
    if (!stretches.empty() && finding.start <= stretches.back().second)
      stretches.back().second = std::max(stretches.back().second, finding.end);
    else
      stretches.emplace_back(finding.start, finding.end);
  }
  std::string out;
  size_t at = 0;
  for (const auto& [start, end] : stretches) {
    out.append(text.substr(at, start - at));
    out += kWithheldText;
    at = std::min(end, text.size());
  }
  out.append(text.substr(at));
  if (classify_text(out)) return std::string(kWithheldText);
  return out;
}

Json redact_value(const Json& value) {
  return redact_value_at(value, 1);
}

Result<std::string> redact_excerpt(std::string_view text, size_t limit) {
  if (auto category = classify_text(text)) return fail(rejection_error(*category));
  if (limit == 0) return std::string();
  // The common case of a short line of prose: the collapse would give the same text back.
  if (text.size() <= limit && ascii_words_collapsed(text)) return std::string(text);
  std::string collapsed = collapse_whitespace(text);
  // A text the collapse left as it was has been classified already.
  if (text::character_count(collapsed) <= limit && (collapsed == text || !classify_text(collapsed)))
    return collapsed;
  std::string prefix = collapsed.substr(0, prefix_bytes(collapsed, limit - 1));
  for (;;) {
    std::string candidate = prefix + std::string(kEllipsis);
    if (prefix.empty() || !classify_text(candidate)) return candidate;
    size_t space = prefix.rfind(' ');
    prefix.resize(space == std::string::npos ? 0 : space);
  }
}

std::optional<SensitiveCategory> rejection_category(const Error& error) {
  if (auto* rejection = error.details<SecretRejectionDetails>()) return rejection->category;
  if (auto* source = error.details<SensitiveSourceDetails>()) return source->category;
  return std::nullopt;
}

Json category_value(SensitiveCategory category) {
  return Json(std::string(category_name(category)));
}

Json rejection_details(SensitiveCategory category) {
  Json details = Json::object();
  details["category"] = category_value(category);
  details["next_action"] = std::string(next_action(category));
  details["policy_version"] = kSecretPolicyVersion;
  return details;
}

Status scan_source_text(std::string_view bytes, std::string_view locator) {
  auto checked = reject_secret_text(bytes);
  if (checked) return {};
  const Error& e = checked.error();
  auto category = rejection_category(e);
  if (e.kind != ErrorKind::RuleViolation || !category) return checked;

  DiagnosticLocation location;
  location.locator = std::string(locator);
  if (text::is_valid_utf8(bytes)) {
    // Located where the content review places its first finding: at the evidence itself, past the blank
    // or line feed a key word's match begins with, so a review draft names the same line and column.
    const std::vector<SecretFinding> findings = find_findings(bytes);
    if (!findings.empty()) {
      const size_t start = findings.front().start;
      uint64_t line = 1, column = 1;
      for (size_t i = 0; i < start;) {
        size_t n;
        char32_t c = text::decode_utf8(bytes, i, &n);
        if (c == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
        i += n;
      }
      location.line = line;
      location.column = column;
    }
  }
  return fail(Error::sensitive_source(e.text, std::move(location), category));
}

}  // namespace kiv::core::secrets
