// Publish: this machine's versions of its tracked files brought into the
// shared workspace, never over another machine's newer content.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

struct PlannedUpload {
  std::string path;
  std::string bytes;
  std::string sha256;
};

struct PublishPlan {
  SharedIndex index;
  std::vector<PlannedUpload> uploads;
  // (path, digest) of files whose content equals the index entry.
  std::vector<std::pair<std::string, std::string>> unchanged;
  std::vector<state::FileConflict> conflicts;
  // Paths pushed again because they dropped out of the index while this machine still shares that content.
  std::set<std::string> republish;
  int64_t now = 0;
};

struct PushedFile {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  bool content_uploaded = false;
};

struct PublishReport {
  std::vector<PushedFile> pushed;
  std::vector<std::string> unchanged;
  std::vector<state::FileConflict> conflicts;
  std::string index_source;
  std::string commit_mode;
  std::vector<std::string> republished_after_index_drop;
  std::vector<std::string> contended;
  std::vector<std::string> pointer_mirror_failures;
  bool dry_run = false;
  // Pointers found out of step with the manifest for files this run left unchanged, and written again.
  std::vector<std::string> repaired_pointers;
  // Of the conflicts, the files this publish was sending when another host's
  // publish of other content committed first: the losing side of a race.
  std::vector<std::string> overtaken;
};

// With `repair` set only files that dropped out of the index are uploaded.
core::Result<PublishPlan> plan_publish(const state::ExchangeContext& context, bool repair);
core::Result<PublishReport> publish_with_mode(state::ExchangeContext& context, bool repair);
core::Result<PublishReport> publish(state::ExchangeContext& context);
// The session-start repair: re-registers what dropped out of the index.
core::Result<PublishReport> reregister_dropped_entries(state::ExchangeContext& context);
// The same decision and the uploads it would need; writes nothing.
core::Result<PublishReport> publish_dry_run(const state::ExchangeContext& context);

}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {
KIV_RECORD(workspace::exchange::PushedFile);
KIV_RECORD(workspace::exchange::PublishReport);
}  // namespace kiv::core::codec
