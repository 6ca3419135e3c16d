#include "store/content_review/payload_screen.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/secrets/classifier.hpp"

namespace kiv::store::content_review {
namespace {

// What the classifier says about a member name alone: whether the text of the
// name is flagged, and whether the name can label a value at all (a secret or
// environment name). A number under a secret name is always a labelled value
// and under any other name never one, so the entry check with a number tells
// the secret names apart without reaching into the classifier.
struct ScreenNameVerdict {
  bool flagged = false;
  bool may_label = false;
};

ScreenNameVerdict judge_screen_name(std::string_view name) {
  return {.flagged = core::secrets::classify_text(name).has_value(),
          .may_label = core::secrets::is_labelled_entry(name, core::Json(1)) ||
                       core::secrets::is_environment_key(name)};
}

struct ScreenNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Names longer than this are judged each time; the cache is emptied when full.
constexpr size_t kScreenNameBytes = 128;
constexpr size_t kScreenNameEntries = 4096;

ScreenNameVerdict screen_name_verdict(std::string_view name) {
  if (name.size() > kScreenNameBytes) return judge_screen_name(name);
  thread_local std::unordered_map<std::string, ScreenNameVerdict, ScreenNameHash, std::equal_to<>> names;
  if (auto found = names.find(name); found != names.end()) return found->second;
  const ScreenNameVerdict verdict = judge_screen_name(name);
  if (names.size() >= kScreenNameEntries) names.clear();
  names.emplace(std::string(name), verdict);
  return verdict;
}

// The walk of classify_value, in its order and with its depth bound.
bool screen_clean_at(const core::Json& value, int depth) {
  if (value.is_string()) return !core::secrets::classify_text(value.get_ref<const std::string&>());
  if (!value.is_array() && !value.is_object()) return true;
  if (depth > core::json::kMaxDepth) return false;
  if (value.is_array()) {
    for (const auto& element : value)
      if (!screen_clean_at(element, depth + 1)) return false;
    return true;
  }
  for (const auto& [name, member] : value.items()) {
    const ScreenNameVerdict verdict = screen_name_verdict(name);
    if (verdict.flagged) return false;
    if (verdict.may_label && core::secrets::classify_entry(name, member)) return false;
    if (!screen_clean_at(member, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool payload_screen_is_clean(const core::Json& value) {
  return screen_clean_at(value, 1);
}

}  // namespace kiv::store::content_review
