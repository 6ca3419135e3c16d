// `kiv artifact add`, `show` and `cat`: a file imported into the project's
// managed storage, its registered metadata, and its bytes read back only
// after they are proven to be the registered ones. No source refresh:
// artifacts do not depend on the registered source documents.
#pragma once

#include "core/args/matches.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/record/record_args.hpp"
#include "runtime/operations/artifact_handlers.hpp"

namespace kiv::cli::inline record {

// Prints the stored record and the event of the import; text: "Artifact:",
// "Bytes:", "SHA256:" and "Revision:" lines.
core::Status run_artifact_add(
    Frame& frame, const artifact_args::Add& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactAdd> handler);
// The registered metadata; the stored file is not opened.
core::Status run_artifact_show(
    Frame& frame, const artifact_args::Show& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactShow> handler);
// The verified bytes, raw without `--json`; with it, as text (UTF-8 only).
core::Status run_artifact_cat(
    Frame& frame, const artifact_args::Cat& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactCat> handler);

// clang-format off
}  // namespace kiv::cli::record
// clang-format on

namespace kiv::core::codec {
KIV_RECORD(cli::artifact_args::Add);
KIV_RECORD(cli::artifact_args::Show);
KIV_RECORD(cli::artifact_args::Cat);
}  // namespace kiv::core::codec
