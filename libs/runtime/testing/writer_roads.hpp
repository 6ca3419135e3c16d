// The six roads that write a project's own files under review (a document
// change, work creation, a batch, a work edit, an organization change, a
// proposal's application), each as one table row over the same small project:
// the request to make, its preview, the accept a child process runs (and a
// kill loop stops), its inspect and recover. And what a test does with a
// write left behind: the next command's refresh, another accepted write of the
// same file overtaking it, the recover, and what the key, the files and the
// doctor say afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/testing/store_project.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::testing {

// The project every road writes: a primary YAML ledger and one decision.
inline constexpr std::string_view kRoadLedger =
    "meta:\n  phase: M-1\n  focus: A\n  next_action: Start A\nmilestones:\n  - {id: M-1}\nwork_items:\n"
    "  - {id: A, title: A, status: ready, milestone: M-1}\n  - {id: C, title: C, status: ready}\n";
inline constexpr std::string_view kRoadDecision =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n## Rationale\n\nIt is "
    "small.\n";
inline constexpr std::string_view kRoadManifest =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter "
    "= \"markdown-directory-v1\"\n";

// The child mode that runs a road's accept (moved_writes_test.cpp) and the variables it reads.
inline constexpr const char* kRoadChild = "MovedWritesChild.Run";
inline constexpr const char* kRoadVar = "KIV_MOVED_ROAD";
inline constexpr const char* kRoadRootVar = "KIV_MOVED_ROOT";
inline constexpr const char* kRoadRequestVar = "KIV_MOVED_REQUEST";
inline constexpr const char* kRoadFingerprintVar = "KIV_MOVED_FINGERPRINT";
inline constexpr const char* kRoadRevisionVar = "KIV_MOVED_REVISION";

using StoreHandle = store::opening::StoreHandle;
namespace fs = std::filesystem;

// What a request's accept, inspect and recover are for one writer. `request`
// is the request's JSON text (the proposal's id for a proposal application).
struct WriterRoad {
  const char* name;
  const char* key;
  // Which file the road writes: "work.yaml" or "adr/0001.md".
  const char* file;
  // The request to make against the project as it is now.
  std::function<core::Result<std::string>(StoreHandle&, const fs::path&, const std::string& project_id)>
      request;
  // Its preview: {fingerprint, revision}.
  std::function<core::Result<std::pair<std::string, uint64_t>>(StoreHandle&, const fs::path&,
                                                               const std::string&)>
      preview;
  // The accept a child runs, answering its view's status.
  std::function<core::Result<core::Json>(StoreHandle&, const fs::path&, const std::string&,
                                         const std::string&, uint64_t)>
      accept;
  // The status words of an inspect; none when nothing is recorded.
  std::function<core::Result<std::optional<core::Json>>(StoreHandle&, const fs::path&, const std::string&)>
      inspect;
  // A recover at `revision`, answering its outcome words.
  std::function<core::Result<core::Json>(StoreHandle&, const fs::path&, const std::string&, uint64_t)>
      recover;
};

const std::vector<WriterRoad>& writer_roads();
const WriterRoad& writer_road(std::string_view name);

// The roads' project written into `project` (its ledger, its decision, its manifest) and indexed: its id.
core::Result<std::string> write_road_project(context::testing::StoreProject& project);

// A road's request made against the project as it stands and previewed, and the environment a child
// that accepts it (kRoadChild) runs in: the road, the root, the request, the preview's fingerprint and
// the revision the accept repeats (for a proposal application, the project's of now).
struct PreviewedRoad {
  std::string request;
  CrashEnv env;
};
core::Result<PreviewedRoad> preview_road(const WriterRoad& road, StoreHandle& store, const fs::path& root,
                                         const std::string& project_id);

// The source of the project whose locator ends with `tail`.
core::Result<store::records::Source> source_ending(StoreHandle& store, const std::string& project_id,
                                                   std::string_view tail);

// Another writer's accepted write of `file` ("work.yaml": a work edit of item C; "adr/0001.md": a
// document change), previewed and accepted under the key "overtake" as an agent beside the first
// would: true when it was written, false when it was refused with nothing recorded (a source an
// unfinished application or a pending batch holds); any other answer is an error.
core::Result<bool> overtake(StoreHandle& store, const fs::path& root, const std::string& project_id,
                            std::string_view file);

// How a write left behind is overtaken: by another writer's accepted write of the same file
// (overtake), or by a hand edit that appends a line to it (hand_line).
enum class Overtaking : uint8_t { Writer, HandEdit };
// The line a hand edit appends to the road's file.
std::string_view hand_line(std::string_view file);

// A write left at `root` as the next commands find it once another writer overtook it: the
// refresh of the sources (after, when `moved`, the rebind of the moved folder), the overtaking write
// (overtake; with a hand edit, the edit comes before the refresh), the inspect, the recover when
// anything is recorded, the overtaking write again where it was refused, and then what the key, the
// files and the doctor say. As JSON, for a test to hold to its rules and to compare between two ways
// of getting there:
//   overtake  "written", "refused" (nothing recorded), "by hand" or an error's display
//   kept      with a hand edit: whether the file still ends with its line
//   inspect   the road's inspect words, or "nothing recorded"
//   recover   the road's recover words (or its error's display), `settled` its settled_word
//   key       what the key answers afterwards: "free" (a new preview under it), "replays" (its
//             inspect says it is over), "spent" (stopped for review: a second recover says so too), or
//             what went wrong
//   again     where the overtaking write was refused: what it answers after the recover
//   files     the fingerprints of both files; doctor: the doctor's finding codes
core::Json settle_overtaken(const WriterRoad& road, const fs::path& root, const std::string& request,
                            const std::string& project_id, bool moved, Overtaking by = Overtaking::Writer);

// The codes of the doctor's findings at `root`, but for the private temporary folders it removed: those
// are of the machine's temporary folder (a kill loop running beside leaves its killed children's
// there), never of the project.
core::Result<core::Json> doctor_findings(const fs::path& root);

// The word a recover's answer (a road's recover words, or its error's display) ends in:
// "completed", "withdrawn", "requires_review", "stopped" (a proposal whose application stopped),
// or "pending" for anything else.
std::string settled_word(const core::Json& recovered);

}  // namespace kiv::runtime::testing
