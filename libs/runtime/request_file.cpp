#include "runtime/request_file.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "runtime/read_opening.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/file_url.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/project/project_lookup.hpp"
#include "source/review_archive/review_archive.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

// Every text a JSON value holds, at any depth.
void collect_texts(const core::Json& value, std::vector<std::string>& texts) {
  if (value.is_string()) texts.push_back(value.get<std::string>());
  if (value.is_object() || value.is_array())
    for (const core::Json& member : value) collect_texts(member, texts);
}

// The refusal naming the quoted line, when what the screen refused is a flagged line of a registered source
// whose id the request names. The request's bytes are read again only to find that source and the lines it
// quotes; none of them is kept or shown. Anything that cannot be read leaves the screen's own refusal.
std::optional<core::Error> quoted_source_refusal(const fs::path& root, const fs::path& path, uint64_t cap,
                                                 const core::Error& refused) {
  const std::optional<core::secrets::SensitiveCategory> category = core::secrets::rejection_category(refused);
  if (!category) return std::nullopt;
  const fs::path database = root / ".kiv" / "state.db";
  auto read = source::access::read_named_file(path, cap, database);
  if (!read || !*read) return std::nullopt;
  const std::string& bytes = **read;
  auto request = core::json::parse(bytes);
  if (!request) return std::nullopt;
  std::vector<std::string> texts;
  collect_texts(*request, texts);
  auto store = open_read_store(database, ReadHold::Plain);
  if (!store) return std::nullopt;
  auto project = source::project::find_project_by_root(*store, root.string());
  if (!project) return std::nullopt;
  auto sources = store::sources::list_active_sources(*store, project->id);
  if (!sources) return std::nullopt;
  for (const store::records::Source& named : *sources) {
    if (std::ranges::find(texts, named.id) == texts.end()) continue;
    auto file = source::locator::path_for_file_url(named.locator);
    if (!file) continue;
    const std::optional<std::string> relative = source::review_archive::portable_locator(root, *file);
    if (!relative) continue;
    auto document = source::access::read_exact_capped(*file, source::reviews::kReviewSourceReadCap, database);
    if (!document) continue;
    const auto kind = source::mapping::is_ledger_adapter(named.adapter)
                          ? source::reviews::QuotedSourceKind::Ledger
                          : source::reviews::QuotedSourceKind::Document;
    if (auto quoted = source::reviews::quoted_source_line_error(*category, *relative, *document, texts, kind))
      return quoted;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::string> read_change_request(const fs::path& root, const fs::path& path, uint64_t cap) {
  core::Result<std::string> bytes = source::access::read_input_file(path, cap, root / ".kiv" / "state.db");
  if (bytes) return bytes;
  if (std::optional<core::Error> quoted = quoted_source_refusal(root, path, cap, bytes.error()))
    return core::fail(std::move(*quoted));
  return bytes;
}

}  // namespace kiv::runtime
