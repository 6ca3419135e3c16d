// Secret-named and environment-named keys of JSON objects.
#include <algorithm>
#include <array>
#include <string>

#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/key_class.hpp"
#include "core/secrets/internal/patterns.hpp"
#include "core/secrets/internal/text_memo.hpp"
#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

// The normalised key in lower case. Only ASCII letters and the Kelvin sign
// (whose lower case is 'k') are lowered: every key form is compared with
// targets made of lower-case ASCII and uncased CJK characters, and no other
// character's lower case can produce one of those, so full Unicode lowercasing
// gives the same verdicts.
std::string lower_key(std::string_view key) {
  std::string normalized = normalize_text(key);
  std::string out;
  out.reserve(normalized.size());
  for (size_t i = 0; i < normalized.size();) {
    size_t n;
    char32_t c = text::decode_utf8(normalized, i, &n);
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c == 0x212A)
      out.push_back('k');
    else
      out.append(normalized, i, n);
    i += n;
  }
  return out;
}

std::string compact_form(std::string_view lower) {
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    size_t n;
    char32_t c = text::decode_utf8(lower, i, &n);
    if (!text::is_unicode_whitespace(c) && c != '-' && c != '_') out.append(lower, i, n);
    i += n;
  }
  return out;
}

constexpr std::array<std::string_view, 26> kSecretNames = {"apikey",        "passwd",
                                                           "secret",        "idtoken",
                                                           "password",      "accesstoken",
                                                           "refreshtoken",  "clientsecret",
                                                           "pwd",           "token",
                                                           "authorization", "privateprompt",
                                                           "密码",          "密碼",
                                                           "口令",          "令牌",
                                                           "密钥",          "密鑰",
                                                           "私有提示词",    "私有提示詞",
                                                           "私有prompt",    "secretaccesskey",
                                                           "secretkey",     "accountkey",
                                                           "privatekey",    "encryptionkey"};

constexpr std::array<std::string_view, 13> kSecretSuffixes = {
    "_api_key",     "_access_token", "_refresh_token", "_client_secret", "_password",
    "_passwd",      "_secret",       "_token",         "_secret_key",    "_secret_access_key",
    "_account_key", "_private_key",  "_encryption_key"};

constexpr std::array<std::string_view, 7> kEnvironmentNames = {
    "env",      "environment", "environmentvars", "environmentdump", "environmentvariables",
    "环境变量", "環境變數"};

bool contains(auto const& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A key the text scan would take for the name of a secret assignment
// ("X-API-KEY", "db.password"): values that the scan refuses in text are
// recognised in JSON too. A search that could not finish counts as a secret name.
internal::MatchStatus assignment_name_search(std::string_view key) {
  std::string normalized = normalize_text(key);
  return internal::PatternSet::instance().find(internal::PatternId::SecretKeyName, normalized, 0).status;
}

struct KeyVerdict {
  bool secret_name = false;
  bool environment = false;
  // A key-like name (is_key_class_name): it labels a string that reads as key material.
  bool key_class = false;
  // False when the assignment-name search stopped at a limit: such a verdict is not remembered.
  bool settled = true;
};

KeyVerdict judge_key(std::string_view key) {
  KeyVerdict v;
  std::string lower = lower_key(key);
  std::string compact = compact_form(lower);
  v.environment = contains(kEnvironmentNames, compact);
  v.key_class = internal::is_key_class_name(normalize_text(key));
  if (contains(kSecretNames, compact) ||
      std::any_of(kSecretSuffixes.begin(), kSecretSuffixes.end(),
                  [&](std::string_view s) { return std::string_view(lower).ends_with(s); })) {
    v.secret_name = true;
    return v;
  }
  internal::MatchStatus status = assignment_name_search(key);
  v.secret_name = status != internal::MatchStatus::NotFound;
  v.settled = status != internal::MatchStatus::LimitHit;
  return v;
}

// Object keys recur (every stored record of a kind has the same ones), and a key's verdict
// depends on nothing but the key, so it is kept per thread; not while a test's own pattern set
// is in place.
constexpr size_t kKeyMemoBytes = 128;
constexpr size_t kKeyMemoEntries = 4096;

KeyVerdict key_verdict(std::string_view key) {
  if (key.size() > kKeyMemoBytes || internal::pattern_set_overridden()) return judge_key(key);
  thread_local internal::TextKeyedMap<KeyVerdict> memo;
  if (auto found = memo.find(key); found != memo.end()) return found->second;
  KeyVerdict v = judge_key(key);
  if (!v.settled) return v;
  if (memo.size() >= kKeyMemoEntries) memo.clear();
  memo.emplace(std::string(key), v);
  return v;
}

}  // namespace

bool is_environment_key(std::string_view key) {
  return key_verdict(key).environment;
}

bool is_labelling_key(std::string_view key) {
  KeyVerdict verdict = key_verdict(key);
  return verdict.secret_name || verdict.environment || verdict.key_class;
}

bool internal::labels_any_value(std::string_view key) {
  KeyVerdict verdict = key_verdict(key);
  return verdict.secret_name || verdict.environment;
}

bool is_labelled_entry(std::string_view key, const Json& value) {
  KeyVerdict verdict = key_verdict(key);
  if (verdict.secret_name) {
    if (value.is_null()) return false;
    if (value.is_string()) return !is_placeholder(value.get_ref<const std::string&>());
    if (value.is_boolean() || value.is_number()) return true;
    if (value.is_array() || value.is_object()) return !value.empty() && !is_schema_description(value);
    return true;
  }
  if (verdict.key_class && value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_placeholder(text) && internal::is_high_entropy_value(text)) return true;
  }
  if (verdict.environment && (value.is_array() || value.is_object()) && !value.empty())
    return !is_schema_description(value);
  return false;
}

std::optional<SensitiveCategory> classify_entry(std::string_view key, const Json& value) {
  if (!is_labelled_entry(key, value)) return std::nullopt;
  return is_environment_key(key) ? SensitiveCategory::EnvironmentDump : SensitiveCategory::LabelledValue;
}

}  // namespace kiv::core::secrets
