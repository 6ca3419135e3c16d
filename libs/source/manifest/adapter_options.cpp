/*
 * Turns the free-form options table of a source entry into typed option records through the record
 * codec. Both loaders get the table from one helper, which puts an empty object in place of null,
 * then refuse whatever is not an object and set their own prefix before the codec's message.
 */
#include "source/manifest/adapter_options.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(source::manifest::MarkdownOptions,
                  .fields = {field<&R::key_prefix>(), field<&R::status>(), field<&R::priority>(),
                             field<&R::severity>(), field<&R::scope>(), field<&R::value>(),
                             field<&R::kind>()});
// `recursive` may be left out and then stays true.
KIV_RECORD_LAYOUT(source::manifest::DirectoryOptions, .fields = {field<&R::recursive>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::source::manifest {
namespace {

const core::Json& options_of(const SourceSpec& spec) {
  // Static, so that the returned reference outlives the call; in the other case the reference is
  // into `spec` and lives as long as it does.
  static const core::Json empty = core::Json::object();
  return spec.options.is_null() ? empty : spec.options;
}

}  // namespace

core::Result<MarkdownOptions> load_markdown_options(const SourceSpec& spec) {
  // A table is read as a record; the array form is for nested records only.
  const core::Json& options = options_of(spec);
  auto read = options.is_object()
                  ? core::codec::read<MarkdownOptions>(options)
                  : core::Result<MarkdownOptions>(core::fail(core::codec::invalid_type(options, "a table")));
  if (!read)
    return core::fail(core::Error::invalid_input(fmt::format("Markdown options: {}", read.error().text)));
  return std::move(*read);
}

core::Result<DirectoryOptions> load_directory_options(const SourceSpec& spec) {
  // Checked before the options, so an entry with a wrong domain and bad options is reported for
  // its domain.
  if (spec.domain != "decisions")
    return core::fail(core::Error::invalid_input("directory adapter requires decisions domain"));
  const core::Json& options = options_of(spec);
  auto read = options.is_object()
                  ? core::codec::read<DirectoryOptions>(options)
                  : core::Result<DirectoryOptions>(core::fail(core::codec::invalid_type(options, "a table")));
  if (!read)
    return core::fail(core::Error::invalid_input(fmt::format("directory options: {}", read.error().text)));
  return std::move(*read);
}

}  // namespace kiv::source::manifest
