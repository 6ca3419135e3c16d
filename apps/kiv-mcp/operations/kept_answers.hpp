// The answers of the two reads that take in the whole project, `kiv_project_status` and `kiv_work_ready`,
// as a long-lived server keeps them between calls: each answer, as its operation built it (before the
// freshness members, the proof after it and the check against the reviewed entities, which every call makes
// again), for as long as everything it was computed on holds. An answer is kept only once it passed the
// credential screen, which judges each text alone, so a call served a kept answer screens only the members
// merged into it since.
//
// What an answer is computed on is the read it ran on, opened and proven as every read is: a read that
// finds a source changed on disk (edited by hand, moved, renamed, its manifest entry changed) fails its
// proof before it looks here, so a kept answer is only ever found for sources proven to be what the store
// records. The read's key then names all the rest: the tool and its arguments; the project root and the
// project's row (revision, branch, name and key); the store's newest event, which every write adds with a
// new id (two histories that reach one revision tell apart by it, a store put back from a backup among
// them); the store's schema stamp; and the sources' recorded state (the read's source state fingerprint).
// The clock judges the claims' expiries: an answer is kept only from the time its computation began to
// the first expiry at or after it of a claim not released, and is computed again at any time outside that
// window, a clock set back included. Beyond the read, a computation may judge files on disk (the
// registered artifacts and reports that completed work cites, the manifest's authorized roots) and the
// clock again (a report stamped after now): it runs with a witness (platform/read_witness.hpp) that records
// each file as it was seen and the time such a judgement holds until; the answer is served only while each
// file is still as seen, and its window ends at that time too. Nothing else enters the answer: it is
// built from the read alone, whoever asks (a caller's grants and workstream scope are judged before the
// read is opened, on every call).
//
// What is kept is bounded: at most kAnswersPerProject answers of one project and kKeptBytes over all
// projects, each answer counted by the allocations it holds, and none larger than kAnswerBytes; the
// least recently used goes first. In a cross-checked build every kept answer served is compared with a
// fresh one, and the process stops at a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "kiv-mcp/project/store_contexts.hpp"
#include "platform/read_witness.hpp"

namespace kiv::mcp::operations {

class KeptAnswers {
 public:
  static constexpr size_t kAnswersPerProject = 8;
  static constexpr size_t kKeptBytes = size_t{16} << 20;
  static constexpr size_t kAnswerBytes = size_t{2} << 20;

  // What a read computes on, named by the digest of its key.
  struct Key {
    std::string root;    // the project root, as served
    std::string digest;  // "sha256:" and 64 hex digits
  };

  // An answer being computed: its key, the clock's time when the computation began, and what the
  // computation, run under the witness, judged beyond the read.
  struct Pending {
    Key key;
    int64_t from = 0;
    platform::ReadWitness witness;
  };

  struct Counts {
    uint64_t served = 0;    // answers found kept and served
    uint64_t computed = 0;  // answers computed because none was kept
    uint64_t kept = 0;      // answers kept
    size_t held_bytes = 0;  // what the kept answers hold now
    size_t answers = 0;     // how many are kept now
  };

  explicit KeptAnswers(core::Clock clock = core::system_clock());

  // The key of the read `read` opened for `root`, asked by `tool` with `arguments`.
  static core::Result<Key> key_of(project::ReadContext& read, const std::filesystem::path& root,
                                  std::string_view tool, const core::Json& arguments);

  // A copy of the answer kept under `key` when the clock's time lies in its window and every file its
  // computation saw is as it was seen; else none, and a computation begins (`pending`).
  core::Result<std::optional<core::Json>> find(const Key& key, std::optional<Pending>& pending);

  // Keeps `answer`, computed on `read` since `pending` began, for the window from that time to the next
  // expiry of a claim of the project on `read` or the witness's time, whichever comes first; nothing
  // when that time passed while it was computed, or when the answer is larger than one may be.
  core::Status keep(Pending pending, project::ReadContext& read, core::Json answer);

  Counts counts() const;
  // Drops every kept answer.
  void clear();

 private:
  // What an answer holds: it and the files its computation saw, shared with a call copying it out.
  struct Held {
    core::Json answer;
    std::vector<platform::FileSight> files;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const Held> held;
    int64_t from = 0;
    std::optional<int64_t> until;  // none: no claim's expiry ends it
    size_t bytes = 0;
  };

  void evict_locked();

  core::Clock clock_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  size_t held_bytes_ = 0;
  uint64_t served_ = 0, computed_ = 0, kept_ = 0;
};

// The bytes a JSON value holds in memory: each node, member and text it allocates, as the allocator
// hands them out.
size_t held_bytes(const core::Json& value);

// The answers the process keeps.
KeptAnswers& kept_answers();

}  // namespace kiv::mcp::operations
