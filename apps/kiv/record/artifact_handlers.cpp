/*
 * Carries out the three artifact commands: each function opens the project, passes the request to
 * the runtime handler it is given and prints the answer as JSON or text. Add opens for writing and
 * reports the revision of the event it recorded. Show and cat open a held read and check the
 * snapshot revision before they print, so a failed check leaves no partial output. The record
 * layouts bind the argument records to the codec.
 */
#include "kiv/record/artifact_handlers.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/artifact/artifact_import.hpp"
#include "store/artifacts/artifact_registry.hpp"

namespace kiv::core::codec {
using cli::artifact_args::Add;
using cli::artifact_args::Cat;
using cli::artifact_args::Show;
// Only artifact_type is given a name of its own, because the option is called type. A line without
// max-bytes keeps the record's initialiser, 67108864.
KIV_RECORD_LAYOUT(Add, .fields = {field<&R::path>(), field<&R::artifact_type>("type"), field<&R::mime>(),
                                  field<&R::source_event, AsUlid>(), field<&R::max_bytes>().defaulted(),
                                  field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(Show, .fields = {field<&R::id, AsUlid>()});
KIV_RECORD_LAYOUT(Cat, .fields = {field<&R::id, AsUlid>(), field<&R::max_bytes>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::cli::inline record {
namespace {

using core::Json;

// Takes the envelope by value, extends it and returns it; add, show and cat share it so that the
// artifact member has the same shape in all three answers.
Json with_artifact(Json envelope, const store::artifacts::ArtifactRecord& artifact) {
  envelope["artifact"] = runtime::artifact::artifact_json(artifact);
  return envelope;
}

}  // namespace

core::Status run_artifact_add(
    Frame& frame, const artifact_args::Add& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactAdd> handler) {
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_project_write(frame.globals.project, MissingDatabase::InitializeFirst));
  // The expected revision goes to the handler as given; no comparison is made here.
  KIV_TRY_ASSIGN(const store::artifacts::ArtifactWrite written,
                 handler(read.store, read.project.id, args.expected_revision,
                         {.path = args.path,
                          .source_event_id = args.source_event,
                          .artifact_type = args.artifact_type,
                          .mime = args.mime,
                          .limit = args.max_bytes}));
  const store::artifacts::ArtifactRecord& artifact = written.artifact;
  // The revision comes from the recorded event, not from read.project, which was loaded before the
  // write. If the event has revision 8, the envelope and the Revision line both say 8.
  Json result = with_artifact(read_envelope_json(read, written.event.project_revision), artifact);
  result["event_id"] = written.event.id;
  const std::string text = fmt::format("Artifact: {}\nBytes: {}\nSHA256: {}\nRevision: {}", artifact.id,
                                       artifact.size, artifact.sha256, written.event.project_revision);
  return emit_output(frame.out, result, text, frame.globals.json);
}

core::Status run_artifact_show(
    Frame& frame, const artifact_args::Show& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const store::artifacts::ArtifactRecord artifact,
                 handler(read.store, read.project.id, args.id));
  // Stands after the handler's reads and before any output, so that an answer which fails the
  // check is never printed.
  KIV_TRY(verify_snapshot_revision(read));
  const Json result = with_artifact(read_envelope_json(read, read.project.project_revision), artifact);
  const std::string text =
      fmt::format("Artifact: {}\nType: {}\nBytes: {}\nMIME: {}\nSHA256: {}\nLocator: {}\nSource event: {}",
                  artifact.id, artifact.artifact_type, artifact.size, artifact.mime, artifact.sha256,
                  artifact.locator, artifact.source_event_id);
  return emit_output(frame.out, result, text, frame.globals.json);
}

core::Status run_artifact_cat(
    Frame& frame, const artifact_args::Cat& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ArtifactCat> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::artifact::ShownArtifact shown,
                 handler(read.store, read.project.id, args.id, args.max_bytes));
  KIV_TRY(verify_snapshot_revision(read));
  // Raw bytes leave before the UTF-8 check, so a binary artifact can still be printed without
  // --json. No envelope or text is added to them.
  if (!frame.globals.json) return frame.out.write(shown.bytes);
  // A JSON string can hold only text, so a body with a byte such as 0xFF is refused as a whole
  // rather than altered.
  if (!core::text::is_valid_utf8(shown.bytes))
    return core::fail(core::Error::unsupported_op(
        "JSON artifact content requires UTF-8; use artifact cat without --json for raw bytes"));
  Json result = with_artifact(read_envelope_json(read, read.project.project_revision), shown.artifact);
  result["content"] = shown.bytes;
  // A constant, not the result of a check made here: it relies on the handler returning only bytes
  // it has matched to the registered hash.
  result["content_hash_verified"] = true;
  // The text form is empty because plain output has already returned above.
  return emit_output(frame.out, result, {}, true);
}

// clang-format off
}  // namespace kiv::cli::record
// clang-format on
