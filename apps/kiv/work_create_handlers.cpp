/*
 * Creates a work item, reports on an earlier creation by its key, or recovers one. Each command
 * settles the project root, opens the state database under it, for writing unless it only
 * inspects, and calls the runtime. The outcome that comes back holds a document to show and a
 * completion status, and all three print the first and return the second.
 */
#include "kiv/work_create_handlers.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/project_root.hpp"
#include "kiv/read_frame.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "source/access/exact_read.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::cli {
namespace {

using runtime::work_create::CreateWorkInput;
using runtime::work_create::CreationOutcome;

// A key the document lacks is printed as null; the rest in compact JSON.
std::string compact_member(const core::Json& document, const char* key) {
  // The checks come before the lookup, so the key is only read where it exists. A string value
  // keeps its JSON quotes in the text output.
  if (!document.is_object() || !document.contains(key)) return "null";
  return core::json::compact(document[key]);
}

// Prints the document, then hands back its completion: a pending write is
// printed and still fails the command.
core::Status print_creation_outcome(Frame& frame, CreationOutcome outcome) {
  const std::string text = fmt::format(
      "Work creation: {}\nWork key: {}\nReceipt: {}", compact_member(outcome.view, "status"),
      compact_member(outcome.view, "external_key"), compact_member(outcome.view, "recovery_directory"));
  // If printing fails, that error is returned and the completion is dropped.
  KIV_TRY(emit_output(frame.out, outcome.view, text, frame.globals.json));
  return std::move(outcome.completion);
}

core::Result<CreateWorkInput> creation_request(const std::filesystem::path& root,
                                               const WorkCreateArgs& args) {
  // Without an input file the request is built from the separate arguments. With one, the file
  // supplies the whole request and those arguments are not looked at.
  if (!args.input) {
    return CreateWorkInput{.version = 1,
                           .request_key = args.request_key.value_or(""),
                           .title = args.title.value_or(""),
                           .source_id = args.source};
  }
  const std::filesystem::path named(*args.input);
  // A relative name is taken from the project root, not the working directory: req.json under /p
  // is read as /p/req.json.
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_input_file(
                                        named.is_absolute() ? named : root / named, kMaxCreationInputBytes));
  auto request = core::codec::read_text<CreateWorkInput>(bytes);
  if (!request)
    return core::fail(core::Error::invalid_input(
        "creation JSON requires version, request_key, title and optional source_id"));
  return std::move(*request);
}

// The project view may point into a caller's temporary string, so it must not be kept after the
// call.
core::Result<store::opening::StoreHandle> open_store(std::string_view project, bool write) {
  KIV_TRY_ASSIGN(std::filesystem::path runtime, resolve_project_root(project, RootMode::Read));
  const std::filesystem::path database = runtime / "state.db";
  return write ? store::opening::open_for_write(database) : store::opening::open_for_read(database);
}

}  // namespace

core::Status run_work_create(Frame& frame, const WorkCreateArgs& args) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  // The request is read before the store is opened, so a malformed one fails without touching the
  // database.
  KIV_TRY_ASSIGN(CreateWorkInput request, creation_request(root, args));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root.string(), true));
  // A negative revision reads as one past every real revision, so it never matches.
  std::optional<uint64_t> expected_revision;
  // For example, -1 becomes 18446744073709551615. An absent argument stays empty, which keeps "no
  // expectation" apart from revision 0.
  if (args.expected_revision) expected_revision = static_cast<uint64_t>(*args.expected_revision);
  KIV_TRY_ASSIGN(CreationOutcome outcome,
                 runtime::work_create::create_work(store, root, request, args.accept, args.expected_preview,
                                                   expected_revision));
  return print_creation_outcome(frame, std::move(outcome));
}

core::Status run_work_create_status(Frame& frame, const WorkCreateStatusArgs& args) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  // Inspecting needs no write access, so the store is opened for reading.
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root.string(), false));
  KIV_TRY_ASSIGN(CreationOutcome outcome, runtime::work_create::inspect_creation(store, root, args.key));
  return print_creation_outcome(frame, std::move(outcome));
}

core::Status run_work_create_recover(Frame& frame, const WorkCreateRecoverArgs& args) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root.string(), true));
  KIV_TRY_ASSIGN(CreationOutcome outcome,
                 runtime::work_create::recover_creation(store, root, args.key,
                                                        static_cast<uint64_t>(args.expected_revision)));
  return print_creation_outcome(frame, std::move(outcome));
}

}  // namespace kiv::cli
