#include "store/workstream/workstream.hpp"

#include <fmt/format.h>

#include <array>

#include "core/json/value.hpp"

namespace kiv::store {

namespace {

constexpr std::array<std::string_view, 3> kStateNames = {"active", "paused", "archived"};
constexpr std::array<std::string_view, 8> kKeys = {"id",    "project_id",        "external_key", "title",
                                                   "state", "authority_version", "goal_keys",    "acceptance_contracts"};

void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    core::json::append_quoted(out, items[i]);
  }
  out += ']';
}

core::Error json_error(std::string text) { return core::Error::json(std::move(text)); }

core::Result<std::string> read_text(const core::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return core::fail(json_error(fmt::format("missing field `{}`", key)));
  if (!it->is_string()) return core::fail(json_error(fmt::format("invalid type for `{}`: expected a string", key)));
  return it->get<std::string>();
}

core::Result<std::vector<std::string>> read_text_list(const core::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return core::fail(json_error(fmt::format("missing field `{}`", key)));
  if (!it->is_array()) return core::fail(json_error(fmt::format("invalid type for `{}`: expected a sequence", key)));
  std::vector<std::string> items;
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return core::fail(json_error(fmt::format("invalid type in `{}`: expected a string", key)));
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace

std::string_view workstream_state_name(WorkstreamState state) { return kStateNames[static_cast<size_t>(state)]; }

std::string workstream_json_text(const Workstream& w) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  core::json::append_quoted(out, w.id);
  out += ",\"project_id\":";
  core::json::append_quoted(out, w.project_id);
  out += ",\"external_key\":";
  core::json::append_quoted(out, w.external_key);
  out += ",\"title\":";
  core::json::append_quoted(out, w.title);
  out += ",\"state\":";
  core::json::append_quoted(out, workstream_state_name(w.state));
  out += ",\"authority_version\":";
  out += std::to_string(w.authority_version);
  out += ",\"goal_keys\":";
  append_text_list(out, w.goal_keys);
  out += ",\"acceptance_contracts\":";
  append_text_list(out, w.acceptance_contracts);
  out += '}';
  return out;
}

core::Result<Workstream> workstream_from_json_text(std::string_view text) {
  core::Json value = core::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return core::fail(json_error("invalid JSON in stored workstream"));
  if (!value.is_object()) return core::fail(json_error("invalid type: expected struct Workstream"));
  for (const auto& [key, _] : value.items()) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key;
    if (!known) {
      return core::fail(json_error(fmt::format(
          "unknown field `{}`, expected one of `id`, `project_id`, `external_key`, `title`, `state`, "
          "`authority_version`, `goal_keys`, `acceptance_contracts`",
          key)));
    }
  }
  Workstream w;
  KIV_TRY_ASSIGN(w.id, read_text(value, "id"));
  KIV_TRY_ASSIGN(w.project_id, read_text(value, "project_id"));
  KIV_TRY_ASSIGN(w.external_key, read_text(value, "external_key"));
  KIV_TRY_ASSIGN(w.title, read_text(value, "title"));
  KIV_TRY_ASSIGN(std::string state, read_text(value, "state"));
  bool found = false;
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == state) {
      w.state = static_cast<WorkstreamState>(i);
      found = true;
    }
  }
  if (!found) {
    return core::fail(
        json_error(fmt::format("unknown variant `{}`, expected one of `active`, `paused`, `archived`", state)));
  }
  auto version = value.find("authority_version");
  if (version == value.end()) return core::fail(json_error("missing field `authority_version`"));
  if (!version->is_number_unsigned() && !(version->is_number_integer() && version->get<int64_t>() >= 0)) {
    return core::fail(json_error("invalid type for `authority_version`: expected u64"));
  }
  w.authority_version = version->get<uint64_t>();
  KIV_TRY_ASSIGN(w.goal_keys, read_text_list(value, "goal_keys"));
  KIV_TRY_ASSIGN(w.acceptance_contracts, read_text_list(value, "acceptance_contracts"));
  return w;
}

}  // namespace kiv::store
