// The one interface through which the indexer, the proposal checks and the
// source editors use a source's reader, selected by the adapter id that the
// manifest names, and the six adapters behind it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::adapters {

// The store's single projection transaction for one source: project_source,
// or project_source_reviewed when the snapshot carries a content review. The
// caller that holds the store supplies it.
using StoreProjection = std::function<core::Status(
    std::string_view fingerprint, const std::optional<core::content_review::SourceContentReview>& review,
    const core::Catalog& catalog)>;

// What a change request or a prepared change names; no adapter reads either.
struct SourceChangeRequest {};
struct PreparedSourceChange {};

// A stateless reader of one kind of project document.
class SourceAdapter {
 public:
  using Resolve = core::Result<std::vector<locator::SourceLocator>> (*)(const std::filesystem::path& root,
                                                                        const manifest::Manifest& manifest,
                                                                        const manifest::SourceSpec& spec);
  using Parse = core::Result<core::Catalog> (*)(const locator::SourceSnapshot& snapshot,
                                                const projection::ProjectionContext& context,
                                                const manifest::SourceSpec& spec);

  constexpr SourceAdapter(std::string_view id, Resolve resolve, Parse parse, size_t read_cap,
                          std::string_view format)
      : id_(id), resolve_(resolve), parse_(parse), read_cap_(read_cap), format_(format) {}

  std::string_view id() const { return id_; }
  core::Result<std::vector<locator::SourceLocator>> resolve_locations(
      const std::filesystem::path& root, const manifest::Manifest& manifest,
      const manifest::SourceSpec& spec) const {
    return resolve_(root, manifest, spec);
  }
  std::string location_key(const locator::SourceLocator& location) const;
  core::Result<core::Catalog> parse(const locator::SourceSnapshot& snapshot,
                                    const projection::ProjectionContext& context,
                                    const manifest::SourceSpec& spec) const {
    return parse_(snapshot, context, spec);
  }
  core::Status project(const StoreProjection& store, const locator::SourceSnapshot& snapshot,
                       const core::Catalog& catalog) const;
  // Sources change only through the source editors, never through an adapter.
  core::Status write(const SourceChangeRequest& request) const;
  core::Status apply(const PreparedSourceChange& change) const;

  size_t read_cap() const { return read_cap_; }
  // What the indexer registers as the source's format: "yaml" or "markdown".
  std::string_view format() const { return format_; }

 private:
  std::string_view id_;
  Resolve resolve_;
  Parse parse_;
  size_t read_cap_;
  std::string_view format_;
};

// The adapter whose id equals `id` byte for byte; Unsupported "source adapter {id}" otherwise.
core::Result<const SourceAdapter*> adapter_for_id(std::string_view id);
core::Result<size_t> adapter_read_cap(std::string_view id);

// The one location of a single-file source.
core::Result<std::vector<locator::SourceLocator>> resolve_file_location(const std::filesystem::path& root,
                                                                        const manifest::Manifest& manifest,
                                                                        const manifest::SourceSpec& spec);
// The absolute path of a file location; the project-relative path of a Git one.
std::string location_key(const locator::SourceLocator& location);

// Screens the snapshot, then hands it to the store's projection; a snapshot
// refused by the screen projects nothing.
core::Status project_snapshot(const StoreProjection& store, const locator::SourceSnapshot& snapshot,
                              const core::Catalog& catalog);

}  // namespace kiv::source::adapters
