// The handlers of the artifact tree: its import and its two reads.
#pragma once

#include "runtime/artifact/artifact_import.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

template <>
struct OperationHandler<Operation::ArtifactAdd> {
  static constexpr auto function = &artifact::import_artifact;
};
template <>
struct OperationHandler<Operation::ArtifactShow> {
  static constexpr auto function = &artifact::artifact_metadata;
};
template <>
struct OperationHandler<Operation::ArtifactCat> {
  static constexpr auto function = &artifact::show_artifact;
};

}  // namespace kiv::runtime::operations
