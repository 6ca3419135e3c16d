#include "source_rows.hpp"

#include "core/json/value.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv_e2e {

std::map<std::string, std::pair<std::string, std::string>> source_ids_and_fingerprints(
    const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, std::string>> found;
  auto store = kiv::store::opening::open_for_read(root / ".kiv" / "state.db");
  if (!store) return found;
  auto project = kiv::store::sources::find_project_by_root(*store, root.string());
  if (!project) return found;
  auto sources = kiv::store::sources::list_active_sources(*store, project->id);
  if (!sources) return found;
  for (const auto& source : *sources)
    found[source.locator.substr(source.locator.rfind('/') + 1)] = {source.id, source.fingerprint};
  return found;
}

std::string json_text_at(const std::string& json, const std::string& pointer) {
  const auto document = kiv::core::Json::parse(json, nullptr, false);
  if (document.is_discarded()) return {};
  const kiv::core::Json::json_pointer at(pointer);
  if (!document.contains(at)) return {};
  const auto& value = document.at(at);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace kiv_e2e
