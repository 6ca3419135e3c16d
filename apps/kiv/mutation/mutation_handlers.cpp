/*
 * Runs the commands that create work, change documents and batches, save host edits, edit work
 * items and show or change organization metadata. Each runner turns its arguments into a request,
 * opens the project store, calls the handler it was given and prints the resulting view. The first
 * failing step ends a runner, so the order of steps decides which error the user sees. Where an
 * outcome carries a completion status, the view is printed first and the status returned
 * afterwards, so an incomplete change still shows its answer.
 */
#include "kiv/mutation/mutation_handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/organization_change/organization_change.hpp"
#include "runtime/read_opening.hpp"
#include "runtime/request_file.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::HandlerOf;
using runtime::operations::Operation;
using runtime::work_create::CreateWorkInput;
using runtime::work_create::CreationOutcome;

// A key the document lacks is printed as null; the rest in compact JSON.
std::string compact_member(const core::Json& document, std::string_view key) {
  // The check lets callers pass a view of any JSON type. Strings keep their quotes: for {"status":
  // "preview"} the key `status` gives "preview" with the quotes. A missing member and one that
  // holds null print alike.
  if (!document.is_object()) return "null";
  const auto found = document.find(key);
  return found == document.end() ? "null" : core::json::compact(*found);
}

// The fingerprint of a preview the view holds, or none when the view is no preview.
std::optional<std::string> preview_fingerprint(const core::Json& view) {
  // Every level is checked because views differ by command and by outcome. A missing status
  // defaults to JSON null, which does not equal "preview", so such a view yields no fingerprint
  // instead of an error.
  if (!view.is_object() || view.value("status", core::Json()) != "preview") return std::nullopt;
  const auto preview = view.find("preview");
  if (preview == view.end() || !preview->is_object()) return std::nullopt;
  const auto fingerprint = preview->find("fingerprint");
  if (fingerprint == preview->end() || !fingerprint->is_string()) return std::nullopt;
  return fingerprint->get<std::string>();
}

// What accepting a preview takes, after the command's own lines: its
// fingerprint and the command that accepts exactly it. `accept` is the command
// line that names the request, `accept_option` the option that makes it write.
std::string accept_lines(const core::Json& view, std::string_view fingerprint, std::string_view accept,
                         std::string_view accept_option) {
  // No space is added between the accept command and its option, so a non-empty option must bring
  // its own leading space and an empty one leaves no gap. The fingerprint is quoted for the shell,
  // while the revision is compact JSON: 7 prints as 7, a missing one as null.
  return fmt::format(
      "\nPreview fingerprint: {0}\nAccept: {1}{2} --expected-preview {0} --expected-revision {3}",
      core::text::shell_word(fingerprint), accept, accept_option, compact_member(view, "project_revision"));
}

// The first line of an answer's text: "<title>: " and its first member.
std::string first_line(const AnswerWords& words, const core::Json& view) {
  // In this form a string value keeps its JSON quotes, as in `title: "completed"`; the form below
  // prints the bare word, as in `title: completed`.
  if (!words.first_as_word) return fmt::format("{}: {}", words.title, compact_member(view, words.first));
  // The first of the two members that holds a string wins. An empty member name means there is no
  // such candidate and is skipped.
  for (std::string_view member : {words.first, words.first_else}) {
    if (member.empty() || !view.is_object()) continue;
    const auto found = view.find(member);
    if (found != view.end() && found->is_string())
      return fmt::format("{}: {}", words.title, found->get<std::string>());
  }
  // Reached when neither member holds a string; the answer is then called a preview.
  return fmt::format("{}: preview", words.title);
}

// The command that accepts the previewed creation: the request as it was
// given, with the preview's fingerprint and project revision.
std::string accept_command(const GlobalOptions& globals, const WorkCreateArgs& args, const core::Json& view) {
  // Call this only for a view whose preview holds a fingerprint member, as print_creation_preview
  // checks: the lookups below are const and cannot supply a missing key.
  std::string line = kiv_command(globals) + " work create";
  // Follows the same choice as creation_request: an input file stands for the whole request,
  // otherwise the key, title and optional source are repeated. The accepted command therefore
  // describes the request that was previewed.
  if (args.input) {
    line += " --input " + core::text::shell_word(*args.input);
  } else {
    line += " --request-key " + core::text::shell_word(args.request_key.value_or("")) + " --title " +
            core::text::shell_word(args.title.value_or(""));
    if (args.source) line += " --source " + core::text::shell_word(*args.source);
  }
  const core::Json& fingerprint = view["preview"]["fingerprint"];
  // A fingerprint that is not a string prints as null, and so does a missing project revision.
  return fmt::format(
      "{} --accept --expected-preview {} --expected-revision {}", line,
      fingerprint.is_string() ? core::text::shell_word(fingerprint.get<std::string>()) : "null",
      compact_member(view, "project_revision"));
}

// A preview adds what accepting it takes: its fingerprint and the accept command.
core::Status print_creation_preview(Frame& frame, const WorkCreateArgs& args, CreationOutcome outcome) {
  const core::Json& view = outcome.view;
  // The tests run from the outside in, and each one makes the next lookup valid. A view that fails
  // one of them is printed as an ordinary creation answer.
  const bool preview = view.is_object() && view.contains("preview") && view["preview"].is_object() &&
                       view["preview"].contains("fingerprint");
  if (!preview) return print_answer(frame, kCreationWords, std::move(outcome));
  // The key the accept would create appears twice in the text below; it is null when the preview
  // names no new record.
  const std::string new_key =
      view["preview"].contains("new_record") ? compact_member(view["preview"]["new_record"], "id") : "null";
  // A preview has no key and no receipt yet: the line after them says so, and what the accept brings.
  const std::string text = fmt::format(
      "Work creation: {}\nWork key: {}\nReceipt: {}\nNot yet: a preview has no work key and no receipt; the "
      "accept below creates {} and writes its receipt\nPreview fingerprint: {}\nNew work key: {}\nAccept: {}",
      compact_member(view, "status"), compact_member(view, "external_key"),
      compact_member(view, "recovery_directory"), new_key, compact_member(view["preview"], "fingerprint"),
      new_key, accept_command(frame.globals, args, view));
  KIV_TRY(emit_output(frame.out, view, text, frame.globals.json));
  // The view and the text are already printed, so moving the status out of the outcome here
  // disturbs nothing. A failure in it still reaches the caller.
  return std::move(outcome.completion);
}

// A request file named relative to the project root (an absolute path as it is), read by the
// protected input reader under `cap`: the one screen of its secrets.
core::Result<std::string> read_request_file(const std::filesystem::path& root, const std::string& input,
                                            uint64_t cap) {
  const std::filesystem::path named(input);
  return runtime::read_change_request(root, named.is_absolute() ? named : root / named, cap);
}

// The request file read as a `Request`; one that does not read as one fails with what `message` says of
// that failure, and the reader's details.
template <class Request, class Message>
core::Result<Request> read_request(const std::filesystem::path& root, const std::string& input, uint64_t cap,
                                   const Message& message) {
  // A failure to read the file is returned as it is; `message` is called only when the bytes were
  // read but do not decode as a Request.
  KIV_TRY_ASSIGN(std::string bytes, read_request_file(root, input, cap));
  auto request = core::codec::read_text<Request>(bytes);
  if (!request) return core::fail(core::codec::mismatch_error(message(request.error()), request.error()));
  return std::move(*request);
}

// The message of a request that names the fields it requires, whatever failed.
auto requires_fields(std::string_view message) {
  // The lambda holds a view, not a copy, so the text must outlive it. The callers here pass string
  // literals.
  return [message](const core::Error&) { return std::string(message); };
}

core::Result<CreateWorkInput> creation_request(const std::filesystem::path& root,
                                               const WorkCreateArgs& args) {
  // Without --input the request is built from the options as version 1. A missing key or title
  // becomes an empty string and is not refused here; it goes on to the handler in that form.
  if (!args.input) {
    return CreateWorkInput{.version = 1,
                           .request_key = args.request_key.value_or(""),
                           .title = args.title.value_or(""),
                           .source_id = args.source};
  }
  // With --input the file is the whole request, and the key, title and source options are not
  // consulted. A relative name is taken from the project root, not from the current directory.
  const std::filesystem::path named(*args.input);
  KIV_TRY_ASSIGN(std::string bytes,
                 source::access::read_input_file(named.is_absolute() ? named : root / named,
                                                 kMaxCreationInputBytes, root / ".kiv" / "state.db"));
  auto request = core::codec::read_text<CreateWorkInput>(bytes);
  // Keeps the reader's details next to a message that lists the expected fields, so the user
  // learns both what failed and what the file should hold.
  if (!request)
    return core::fail(core::codec::mismatch_error(
        "creation JSON requires version, request_key, title and optional source_id", request.error()));
  return std::move(*request);
}

// A document change records no caller: its request is version, request_key and change alone. One that
// carries the actor or reason of a batch or host save request is told so, and where they are taken.
std::string document_mismatch_message(const core::Error& reading) {
  // The details are null when the failure is not a schema mismatch, and then the general message
  // at the end applies.
  const auto* held = reading.details<core::SchemaMismatchDetails>();
  if (held != nullptr && (held->member == "/actor" || held->member == "/reason"))
    return fmt::format(
        "document JSON takes no {0}: a document change is version, request_key and change, and records no "
        "caller; remove {0}, or send the change as a host save (kiv host save --input, with change "
        "{{\"operation\": \"document\", \"change\": ...}}), which records its actor and reason",
        held->member.substr(1));
  return "document JSON requires version, request_key and a supported change";
}

core::Result<store::opening::StoreHandle> open_store(const std::filesystem::path& root, StoreMode mode) {
  // The resolved path is the directory that holds state.db. The mode changes only how the database
  // is opened: for writing, or for reading with a plain hold.
  KIV_TRY_ASSIGN(std::filesystem::path runtime, resolve_project_root(root.string(), RootMode::Read));
  const std::filesystem::path database = runtime / "state.db";
  return mode == StoreMode::Write ? runtime::open_write_store(database)
                                  : runtime::open_read_store(database, runtime::ReadHold::Plain);
}

}  // namespace

// Builds the text in order: the first line, the command's own lines, then what accepting takes.
// Pass `input` only where a preview may be accepted by repeating the command with that file; a
// null pointer leaves the accept lines out.
core::Status print_answer(Frame& frame, const AnswerWords& words, runtime::mutation::Answer answer,
                          const std::string* input) {
  const core::Json& view = answer.view;
  std::string text = first_line(words, view);
  for (const AnswerLine& line : words.lines)
    text += fmt::format("\n{}: {}", line.label, compact_member(view, line.member));
  const std::optional<std::string> fingerprint = preview_fingerprint(view);
  // All three are needed: the input file to name, a fingerprint in the view, and wording that has
  // an accept command. The prefix is joined to the fingerprint before quoting, so the printed
  // value is one shell word.
  if (input != nullptr && fingerprint && !words.accept.empty())
    text += accept_lines(view, std::string(words.fingerprint_prefix) + *fingerprint,
                         fmt::format("{} {} --input {}", kiv_command(frame.globals), words.accept,
                                     core::text::shell_word(*input)),
                         words.accept_option);
  KIV_TRY(emit_output(frame.out, view, text, frame.globals.json));
  // The completion is taken only after the view was printed. When printing fails, that error is
  // returned in its place.
  return std::move(answer.completion);
}

// Returns the canonical root together with the store, so that a caller resolves request files
// against the same root the store was opened from.
core::Result<ProjectStore> open_project_store(const Frame& frame, StoreMode mode) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, mode));
  return ProjectStore{std::move(root), std::move(store)};
}

core::Status run_work_create(Frame& frame, const WorkCreateArgs& args,
                             HandlerOf<Operation::WorkCreate> handler) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  // The request is read before the store is opened, so a bad input file is reported ahead of a
  // store that cannot be opened.
  KIV_TRY_ASSIGN(CreateWorkInput request, creation_request(root, args));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Write));
  // A negative revision reads as one past every real revision, so it never matches.
  std::optional<uint64_t> expected_revision;
  // The cast wraps modulo 2^64: -1 becomes 18446744073709551615. An absent option stays empty and
  // is not turned into zero.
  if (args.expected_revision) expected_revision = static_cast<uint64_t>(*args.expected_revision);
  KIV_TRY_ASSIGN(CreationOutcome outcome,
                 handler(store, root, request, args.accept, args.expected_preview, expected_revision));
  return print_creation_preview(frame, args, std::move(outcome));
}

core::Status run_document_change(Frame& frame, const ChangeArgs& args,
                                 HandlerOf<Operation::DocumentChange> handler) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  // The message function looks at the reading error, so a request that carries an actor or reason
  // gets its own explanation. This read comes before the store is opened.
  KIV_TRY_ASSIGN(const runtime::document::DocumentRequest request,
                 read_request<runtime::document::DocumentRequest>(root, args.input, kMaxDocumentInputBytes,
                                                                  document_mismatch_message));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Write));
  KIV_TRY_ASSIGN(runtime::document::DocumentOutcome outcome,
                 handler(store, root, request, args.accept, args.expected_preview, args.expected_revision));
  // Passing the input path lets a preview print the command that accepts it; other outcomes have
  // no preview fingerprint and print without it.
  return print_answer(frame, kDocumentWords, std::move(outcome), &args.input);
}

core::Status run_batch_change(Frame& frame, const ChangeArgs& args,
                              HandlerOf<Operation::BatchChange> handler) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  // Follows the same steps as a document change, with the batch size cap and one fixed message for
  // every decoding failure.
  KIV_TRY_ASSIGN(const runtime::batch::BatchRequest request,
                 read_request<runtime::batch::BatchRequest>(
                     root, args.input, kMaxBatchInputBytes,
                     requires_fields("batch JSON requires version, request_key and a supported change")));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Write));
  // This handler takes the expected preview before the expected revision; the host save and
  // organization handlers take them the other way round.
  KIV_TRY_ASSIGN(runtime::batch::BatchResponse outcome,
                 handler(store, root, request, args.accept, args.expected_preview, args.expected_revision));
  return print_answer(frame, kBatchWords, std::move(outcome), &args.input);
}

namespace {

using runtime::host_save::HostSaveOutcome;

// Shared by preview and save, so both read a file under the same size cap and report the same
// message.
core::Result<runtime::host_save::HostSaveRequest> read_host_input(const std::filesystem::path& root,
                                                                  const std::string& input) {
  return read_request<runtime::host_save::HostSaveRequest>(
      root, input, kMaxHostInputBytes,
      requires_fields("host JSON requires version, request_key, actor, reason and one supported change"));
}

}  // namespace

// A preview and a save open the store before they read the request file, so a
// missing store is reported first.
core::Status run_host_preview(Frame& frame, const HostPreviewArgs& args,
                              HandlerOf<Operation::HostPreview> handler) {
  // Opens the store in the same mode as the save does, although the handler returns a plan and not
  // an outcome.
  KIV_TRY_ASSIGN(ProjectStore project, open_project_store(frame, StoreMode::Write));
  KIV_TRY_ASSIGN(runtime::host_save::HostSaveRequest request, read_host_input(project.root, args.input));
  KIV_TRY_ASSIGN(const runtime::host_save::Plan plan, handler(project.store, project.root, request));
  // A plan has no completion of its own, so the empty status stands for success. The input path is
  // passed on so that the accept command can name the file.
  return print_answer(frame, kHostSaveWords, {runtime::host_save::host_save_preview_view(plan), {}},
                      &args.input);
}

core::Status run_host_save(Frame& frame, const HostSaveArgs& args, HandlerOf<Operation::HostSave> handler) {
  KIV_TRY_ASSIGN(ProjectStore project, open_project_store(frame, StoreMode::Write));
  KIV_TRY_ASSIGN(runtime::host_save::HostSaveRequest request, read_host_input(project.root, args.input));
  // The revision goes before the preview here, the reverse of the document and batch handlers.
  KIV_TRY_ASSIGN(HostSaveOutcome outcome, handler(project.store, project.root, request,
                                                  args.expected_revision, args.expected_preview));
  // No input path is given, so a save never prints accept lines.
  return print_answer(frame, kHostSaveWords, std::move(outcome));
}

namespace {

// Composes its own text instead of using print_answer, because it adds the review and the
// guidance's next action. The last line points to `kiv host status`, since the edit is submitted
// as a host save request under this key.
std::string work_edit_text(const core::Json& view, const std::string& request_key) {
  std::string text = fmt::format("Work edit: {}\nRequest: {}\nRevision: {}\n", compact_member(view, "status"),
                                 request_key, compact_member(view, "project_revision"));
  // The lookup on a const view needs an existing key, hence the contains test. The review is
  // printed as JSON indented by two spaces, and a view without one adds no line.
  if (view.contains("review")) text += view["review"].dump(2) + "\n";
  std::string next;
  // Guidance is optional at each level. When it is absent or its next action is not a string, the
  // "Next:" line stays but is empty.
  if (view.contains("guidance") && view["guidance"].is_object() && view["guidance"].contains("next_action") &&
      view["guidance"]["next_action"].is_string())
    next = view["guidance"]["next_action"].get<std::string>();
  text += fmt::format("Preview: {}\nNext: {}\nOutcome query: kiv host status --key {}",
                      compact_member(view, "preview_fingerprint"), next, request_key);
  return text;
}

}  // namespace

core::Status run_work_edit(Frame& frame, const EditArgs& args, HandlerOf<Operation::WorkEdit> handler) {
  // Holds only the options that were given, so an omitted field is absent from the change and not
  // sent as null or empty. With none given, the object stays empty.
  core::Json changes = core::Json::object();
  if (args.title) changes["title"] = *args.title;
  if (args.summary) changes["summary"] = *args.summary;
  if (args.priority) changes["priority"] = *args.priority;
  if (args.next_action) changes["next_action"] = *args.next_action;
  // Wraps the edit as a host save request from "kiv-cli" on behalf of the given actor, with the
  // origin fixed to a delegated agent. A missing source fingerprint is passed on as an empty
  // string.
  runtime::host_save::HostSaveRequest request{
      .version = 1,
      .request_key = args.request_key,
      .actor = {.host = "kiv-cli", .subject = args.actor, .origin = core::HostEditOrigin::DelegatedAgent},
      .reason = args.reason,
      .change = {
          runtime::host_save::HostChange::Fields{.kind = core::EntityKind::WorkItem,
                                                 .target = args.work,
                                                 .source_fingerprint = args.source_fingerprint.value_or(""),
                                                 .fields = std::move(changes)}}};
  KIV_TRY_ASSIGN(ProjectStore project, open_project_store(frame, StoreMode::Write));
  std::optional<runtime::work_edit::WorkEditReview> review;
  // The review stays empty unless --accept is given, and the expected revision and preview are
  // then not used. With --accept both are required. The check comes after the store is opened, so
  // a store that cannot be opened is reported first.
  if (args.accept) {
    if (!args.expected_revision)
      return core::fail(core::Error::invalid_input("apply requires --expected-revision"));
    if (!args.expected_preview)
      return core::fail(core::Error::invalid_input("apply requires --expected-preview"));
    review = runtime::work_edit::WorkEditReview{*args.expected_revision, *args.expected_preview};
  }
  // The request is moved into the handler, so the text below takes the key from the arguments.
  KIV_TRY_ASSIGN(HostSaveOutcome outcome, handler(project.store, project.root, std::move(request), review));
  const std::string text = work_edit_text(outcome.view, args.request_key);
  KIV_TRY(emit_output(frame.out, outcome.view, text, frame.globals.json));
  return std::move(outcome.completion);
}

namespace {

// Only the call that completed the change wrote the source.
core::Json organization_outcome_view(const runtime::organization_change::OrganizationOutcome& outcome) {
  namespace organization = runtime::organization_change;
  // The members come from the stored receipt, while the flags further down describe this call.
  const organization::Receipt& receipt = outcome.receipt;
  core::Json view = core::Json::object();
  view["configuration_write_performed"] = false;
  view["effects"] = "exact mapped source metadata; source history and projections refreshed";
  // Follows the receipt's phase and not the completion status: any phase other than completed
  // gives false.
  view["ok"] = receipt.phase == runtime::mutation::kPhaseCompleted;
  view["phase"] = receipt.phase;
  view["preview"] = receipt.plan.preview;
  view["project_id"] = receipt.plan.project_id;
  view["project_revision"] = receipt.project_revision;
  // When no directory name can be made from the request key, the view simply has no receipt
  // member.
  auto name = organization::organization_directory_name(receipt.plan.request.request_key);
  if (name) view["receipt"] = organization::organization_receipt_path(*name);
  view["source_write_performed"] = outcome.source_written;
  // The members and marks from here on appear only when they apply, so a reader must treat a
  // missing `replayed` as false.
  if (outcome.replayed) view["replayed"] = true;
  if (outcome.review) runtime::mutation::mark_stopped(view, *outcome.review);
  if (outcome.in_progress) runtime::mutation::mark_in_progress(view);
  // Must stay last: it replaces the receipt path set above with null. It reads the completion's
  // error, so a withdrawn outcome must carry a failed completion.
  if (outcome.withdrawn) {
    runtime::mutation::mark_withdrawn(view, outcome.completion.error());
    view["receipt"] = nullptr;
  }
  return view;
}

// Shared by the preview and the change, which therefore accept the same files and report the same
// message.
core::Result<runtime::organization_change::OrganizationChange> organization_request(
    const std::filesystem::path& root, const std::string& input) {
  return read_request<runtime::organization_change::OrganizationChange>(
      root, input, kMaxOrganizationInputBytes,
      requires_fields("organization JSON requires version, request_key, actor, reason, source_id, "
                      "source_fingerprint, mapping and values"));
}

}  // namespace

// The receipt's outcome.
runtime::mutation::Answer printed_answer(const runtime::organization_change::OrganizationOutcome& outcome) {
  // The outcome is const, so the completion is copied into the answer beside the view.
  return {organization_outcome_view(outcome), outcome.completion};
}

core::Status run_organization_show(Frame& frame, const OrganizationShowArgs& args,
                                   HandlerOf<Operation::OrganizationShow> handler) {
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(std::string bytes, read_request_file(root, args.mapping, kMaxOrganizationMappingBytes));
  // The mapping file is one JSON object with string values. Its decoding error is returned
  // unchanged, unlike the request files, whose errors get a message listing the required fields.
  auto mapping = core::codec::read_text<std::map<std::string, std::string>>(bytes);
  if (!mapping) return std::unexpected(std::move(mapping).error());
  // Showing metadata needs only a read store, opened after the mapping file has been accepted.
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Read));
  KIV_TRY_ASSIGN(const runtime::organization_change::OrganizationMetadata shown,
                 handler(store, root, args.source, *mapping));
  core::Json view = core::Json::object();
  view["fields"] = shown.fields;
  view["mapping"] = core::codec::to_json(shown.mapping);
  // Reached only when the handler succeeded, so this is a constant; a failure has returned its
  // error above and prints no view.
  view["ok"] = true;
  view["project_id"] = shown.project_id;
  view["project_revision"] = shown.project_revision;
  view["read_only"] = true;
  view["selection_basis"] = "source annotations; no automatic claim, activation or completion";
  view["source_fingerprint"] = shown.source.fingerprint;
  view["source_id"] = shown.source.id;
  view["source_revision"] = shown.source.revision;
  return print_answer(frame, kOrganizationWords, printed_answer(std::move(view)));
}

core::Status run_organization_preview(Frame& frame, const OrganizationPreviewArgs& args,
                                      HandlerOf<Operation::OrganizationPreview> handler) {
  namespace organization = runtime::organization_change;
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(organization::OrganizationChange request, organization_request(root, args.input));
  // Unlike the document, batch and host previews, this one is its own command and opens the store
  // for reading.
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Read));
  KIV_TRY_ASSIGN(const organization::Plan plan, handler(store, root, request));
  return print_answer(frame, kOrganizationWords,
                      printed_answer(core::Json{{"ok", true},
                                                {"preview", plan.preview},
                                                {"read_only", true},
                                                {"runtime_write_performed", false},
                                                {"source_write_performed", false}}));
}

core::Status run_organization_change(Frame& frame, const OrganizationChangeArgs& args,
                                     HandlerOf<Operation::OrganizationChange> handler) {
  namespace organization = runtime::organization_change;
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(organization::OrganizationChange request, organization_request(root, args.input));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_store(root, StoreMode::Write));
  // The expected revision comes before the expected preview, as in the host save handler. Both go
  // to the handler as given, with no check here.
  KIV_TRY_ASSIGN(const organization::OrganizationOutcome outcome,
                 handler(store, root, request, args.expected_revision, args.expected_preview));
  // An outcome whose completion failed is still printed with its phase and receipt, and its error
  // is returned afterwards.
  return print_answer(frame, kOrganizationWords, printed_answer(outcome));
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
