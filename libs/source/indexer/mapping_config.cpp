/*
 * Derives a source's mapping key and its configuration object, which embeds that key beside the
 * version number its adapter id maps to.
 */
#include "source/indexer/mapping_config.hpp"

namespace kiv::source::indexer {

std::string source_mapping_key(const manifest::SourceSpec& spec) {
  return spec.domain + "|" + manifest::location_text(spec);
}

int64_t adapter_version(std::string_view adapter) {
  if (adapter == "yaml-ledger-v1" || adapter == "markdown-ledger-v1") return 4;
  if (adapter == "markdown-directory-v1") return kDecisionDirectoryVersion;
  return 2;
}

core::Json mapping_config(const manifest::SourceSpec& spec, bool minimal) {
  core::Json config = core::Json::object();
  config["mapping_key"] = source_mapping_key(spec);
  // Options that are not an object, such as null, become {}, so this member holds an object in
  // either case.
  config["adapter_options"] = spec.options.is_object() ? spec.options : core::Json::object();
  config["adapter_version"] = adapter_version(spec.adapter);
  if (minimal) config["context_profile"] = "minimal";
  return config;
}

}  // namespace kiv::source::indexer
