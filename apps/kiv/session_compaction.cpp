/*
 * Runs the three compaction operations: it finds the project's database, visits the command
 * variant to pick the operation and prints the JSON response whole or as a few labelled lines.
 * Each operation opens its own store, for writing when it records something and for reading when
 * it only assesses. An error from any step returns before the response is printed.
 */
#include "kiv/session_compaction.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "kiv/frame/project_root.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/compaction/observe_request.hpp"
#include "source/access/exact_read.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The file is read and parsed before the store is opened, so bad input fails without opening the
// database for writing.
core::Result<Json> observe(Frame& frame, const fs::path& database, const CompactionObserveArgs& args) {
  // A relative file is the project argument's, as typed, not the working directory's.
  const fs::path file = fs::path(frame.globals.project) / args.input;
  // An absolute input replaces the project part when paths are joined: with project p, in.json
  // becomes p/in.json, while /tmp/in.json stays as it is.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(file, runtime::compaction::kMaxObserveInputBytes));
  KIV_TRY_ASSIGN(const runtime::compaction::ObserveCompactionRequest request,
                 runtime::compaction::compaction_request_from_input(bytes));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  return runtime::compaction::record_compaction_observation(store, frame.globals.project, request);
}

core::Result<Json> inspect(Frame& frame, const fs::path& database, const CompactionInspectArgs& args) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_read_in_place(database));
  return runtime::compaction::evaluate_compaction_guidance(store, frame.globals.project, args.session,
                                                           args.include_observation);
}

core::Result<Json> defer(Frame& frame, const fs::path& database, const CompactionDeferArgs& args) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  return runtime::compaction::record_compaction_deferral(store, frame.globals.project, args);
}

// A member as compact JSON, null when the object lacks it.
std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "null";
  const auto found = object.find(key);
  // The value keeps its JSON form, so a text prints with its quotes and a missing key looks the
  // same as a stored null.
  return found == object.end() ? "null" : core::json::compact(*found);
}

core::Status print_response(Output& out, const Json& response, bool json) {
  if (json) return out.write(core::json::pretty(response) + "\n");
  // The key is tested first because a lookup in a const object must not meet a missing key.
  // Without guidance a null takes its place, and the four lines read from it print null.
  const Json guidance = response.is_object() && response.contains("guidance") ? response["guidance"] : Json();
  std::string text = "Compaction: " + member_text(response, "state") + "\n";
  text += "Observation: " + member_text(response, "observation_event_id") + "\n";
  text += "When: " + member_text(guidance, "when") + "\n";
  text += "Basis: " + member_text(guidance, "basis") + "\n";
  text += "Next: " + member_text(guidance, "next_action") + "\n";
  text += "Recheck: " + member_text(guidance, "recheck") + "\n";
  KIV_TRY(out.write(text));
  // The presence of the key decides, not its value: an observation that is null still gets its
  // line.
  if (!response.is_object() || !response.contains("observation")) return {};
  return out.write("Observation details: " + core::json::pretty(response["observation"]) + "\n");
}

}  // namespace

core::Status run_compaction_command(Frame& frame, const CompactionCommand& command) {
  // Read mode serves the two recording operations as well; they ask for write access when they
  // open the store.
  KIV_TRY_ASSIGN(const fs::path runtime_dir, resolve_project_root(frame.globals.project, RootMode::Read));
  const fs::path database = runtime_dir / "state.db";
  core::Result<Json> response = std::visit(
      [&](const auto& args) -> core::Result<Json> {
        using Args = std::decay_t<decltype(args)>;
        // The last branch takes whatever is not observe or inspect. A new record type in the
        // variant would land in defer and fail to compile unless it converts to defer's arguments.
        if constexpr (std::is_same_v<Args, CompactionObserveArgs>)
          return observe(frame, database, args);
        else if constexpr (std::is_same_v<Args, CompactionInspectArgs>)
          return inspect(frame, database, args);
        else
          return defer(frame, database, args);
      },
      command);
  if (!response) return std::unexpected(std::move(response).error());
  return print_response(frame.out, *response, frame.globals.json);
}

}  // namespace kiv::cli
