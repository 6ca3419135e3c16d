/*
 * Runs the three compaction commands along one path: find the project's store file, open the
 * store, call the handler passed in, and print its answer through a shared printer. Observe and
 * defer open the store for writing and turn the recorded compaction into a JSON view first, while
 * inspect opens it for reading and prints the handler's JSON as it comes. A step that fails ends
 * the command at once, so an answer is printed only after the handler has succeeded.
 */
#include "kiv/session/session_compaction.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "kiv/frame/project_root.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/compaction/observe_request.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline session {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;

// The root is resolved in read mode for the writing commands too; whether a command may write is
// settled later, by how it opens the store.
core::Result<fs::path> store_path(const Frame& frame) {
  KIV_TRY_ASSIGN(const fs::path runtime_dir, resolve_project_root(frame.globals.project, RootMode::Read));
  return runtime_dir / "state.db";
}

// A member as compact JSON, null when the object lacks it.
std::string member_text(const Json& object, std::string_view key) {
  // A non-object counts as lacking the member, which lets print_response pass a null guidance here
  // and still get "null" for its fields. Strings keep their JSON quotes.
  if (!object.is_object()) return "null";
  const auto found = object.find(key);
  return found == object.end() ? "null" : core::json::compact(*found);
}

core::Status print_response(Output& out, const Json& response, bool json) {
  if (json) return out.write(core::json::pretty(response) + "\n");
  // Without guidance the four lines below still print, each with "null", so the text form keeps
  // its six lines.
  const Json guidance = response.is_object() && response.contains("guidance") ? response["guidance"] : Json();
  std::string text = "Compaction: " + member_text(response, "state") + "\n";
  text += "Observation: " + member_text(response, "observation_event_id") + "\n";
  text += "When: " + member_text(guidance, "when") + "\n";
  text += "Basis: " + member_text(guidance, "basis") + "\n";
  text += "Next: " + member_text(guidance, "next_action") + "\n";
  text += "Recheck: " + member_text(guidance, "recheck") + "\n";
  KIV_TRY(out.write(text));
  // A missing observation is a normal end, not an error. The details come last because pretty JSON
  // spreads over several lines.
  if (!response.is_object() || !response.contains("observation")) return {};
  return out.write("Observation details: " + core::json::pretty(response["observation"]) + "\n");
}

}  // namespace

core::Status run_compaction_observe(Frame& frame, const CompactionObserveArgs& args,
                                    HandlerOf<Operation::SessionCompactionObserve> handler) {
  KIV_TRY_ASSIGN(const fs::path database, store_path(frame));
  // A relative file is the project argument's, as typed, not the working directory's.
  const fs::path file = fs::path(frame.globals.project) / args.input;
  // The input is read under its size cap and parsed before the store is opened, so a bad document
  // fails without opening anything for writing.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(file, runtime::compaction::kMaxObserveInputBytes, database));
  KIV_TRY_ASSIGN(const runtime::compaction::ObserveCompactionRequest request,
                 runtime::compaction::compaction_request_from_input(bytes));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(database));
  KIV_TRY_ASSIGN(const runtime::compaction::RecordedCompaction recorded,
                 handler(store, frame.globals.project, request));
  return print_response(frame.out, runtime::compaction::recorded_compaction_view(recorded),
                        frame.globals.json);
}

core::Status run_compaction_inspect(Frame& frame, const CompactionInspectArgs& args,
                                    HandlerOf<Operation::SessionCompactionInspect> handler) {
  KIV_TRY_ASSIGN(const fs::path database, store_path(frame));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store,
                 runtime::open_read_store(database, runtime::ReadHold::Held));
  // This handler already returns JSON, so the view conversion that observe and defer need is left
  // out.
  KIV_TRY_ASSIGN(const Json response, handler(store, frame.globals.project, args));
  return print_response(frame.out, response, frame.globals.json);
}

core::Status run_compaction_defer(Frame& frame, const CompactionDeferArgs& args,
                                  HandlerOf<Operation::SessionCompactionDefer> handler) {
  KIV_TRY_ASSIGN(const fs::path database, store_path(frame));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(database));
  // Deferring yields the same record type as observing, and therefore prints in the same shape.
  KIV_TRY_ASSIGN(const runtime::compaction::RecordedCompaction recorded,
                 handler(store, frame.globals.project, args));
  return print_response(frame.out, runtime::compaction::recorded_compaction_view(recorded),
                        frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
