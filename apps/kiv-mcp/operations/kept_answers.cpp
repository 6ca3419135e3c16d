// Store calls of the server alone: what a kept answer was computed on is read to know it again.
#include "kiv-mcp/operations/kept_answers.hpp"

#include <algorithm>
#include <utility>

#include "core/hash.hpp"
#include "store/lookups/store_lookups.hpp"

namespace kiv::mcp::operations {
namespace {

using core::Json;

// What one allocation of `size` bytes takes from the allocator: its header, rounded to its granule.
size_t allocated(size_t size) {
  return (size + sizeof(size_t) + 15) / 16 * 16;
}

// A text's heap bytes beyond the string object, none while it fits the object itself.
size_t text_bytes(const std::string& text) {
  return text.capacity() > 15 ? allocated(text.capacity() + 1) : 0;
}

Json project_json(const store::sources::ProjectRecord& project) {
  return Json{{"current_branch_id", project.current_branch_id ? Json(*project.current_branch_id) : Json()},
              {"external_key", project.external_key},
              {"id", project.id},
              {"name", project.name},
              {"project_revision", project.project_revision},
              {"root", project.root}};
}

}  // namespace

size_t held_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      size_t bytes = allocated(sizeof(Json::object_t));
      for (const auto& [key, member] : members) {
        // A tree node: its links and colour, the key and the value.
        bytes += allocated(4 * sizeof(void*) + sizeof(std::string) + sizeof(Json)) + text_bytes(key);
        bytes += held_bytes(member) - sizeof(Json);
      }
      return sizeof(Json) + bytes;
    }
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      size_t bytes = allocated(sizeof(Json::array_t)) + allocated(items.capacity() * sizeof(Json));
      for (const Json& item : items) bytes += held_bytes(item) - sizeof(Json);
      return sizeof(Json) + bytes;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return sizeof(Json) + allocated(sizeof(std::string)) + text_bytes(text);
    }
    case Json::value_t::binary:
      return sizeof(Json) + allocated(sizeof(Json::binary_t)) + allocated(value.get_binary().capacity());
    default:
      return sizeof(Json);
  }
}

KeptAnswers::KeptAnswers(core::Clock clock) : clock_(std::move(clock)) {}

core::Result<KeptAnswers::Key> KeptAnswers::key_of(project::ReadContext& read,
                                                   const std::filesystem::path& root, std::string_view tool,
                                                   const Json& arguments) {
  store::sqlite::Connection& connection = read.snapshot.connection;
  KIV_TRY_ASSIGN(std::optional<std::string> latest,
                 store::lookups::latest_event_id(connection, read.project.id));
  KIV_TRY_ASSIGN(std::string schema, store::lookups::schema_stamp(connection));
  const Json key{{"arguments", arguments},
                 {"latest_event", latest ? Json(*latest) : Json()},
                 {"project", project_json(read.project)},
                 {"root", root.native()},
                 {"schema", schema},
                 {"source_state_fingerprint", read.source_state_fingerprint},
                 {"tool", tool},
                 {"version", 1}};
  return Key{root.native(), core::hash::sha256_fingerprint(core::json::compact(key))};
}

core::Result<std::optional<Json>> KeptAnswers::find(const Key& key, std::optional<Pending>& pending) {
  KIV_TRY_ASSIGN(const int64_t now, clock_());
  auto same_key = [&](const Entry& e) { return e.key.digest == key.digest && e.key.root == key.root; };
  std::shared_ptr<const Held> held;
  {
    std::lock_guard locked(mutex_);
    auto found = std::ranges::find_if(entries_, same_key);
    if (found != entries_.end()) {
      if (now >= found->from && (!found->until || now < *found->until)) {
        entries_.splice(entries_.begin(), entries_, found);
        held = found->held;
      } else {
        // Outside its window it is never served again: a time before it may come back, but the answer
        // computed then takes its place.
        held_bytes_ -= found->bytes;
        entries_.erase(found);
      }
    }
  }
  // The files are looked at, and the answer copied, outside the lock: other calls go on meanwhile.
  if (held && platform::still_as_seen(held->files)) {
    std::optional<Json> answer(held->answer);
    std::lock_guard locked(mutex_);
    ++served_;
    return answer;
  }
  std::lock_guard locked(mutex_);
  if (held) {
    // A file changed: this answer is never served again, whatever comes back on disk.
    auto found = std::ranges::find_if(entries_, [&](const Entry& e) { return e.held == held; });
    if (found != entries_.end()) {
      held_bytes_ -= found->bytes;
      entries_.erase(found);
    }
  }
  ++computed_;
  pending = Pending{key, now, platform::ReadWitness(now)};
  return std::optional<Json>();
}

core::Status KeptAnswers::keep(Pending pending, project::ReadContext& read, Json answer) {
  KIV_TRY_ASSIGN(std::optional<int64_t> until,
                 store::lookups::next_claim_expiry(read.snapshot.connection, read.project.id, pending.from));
  if (const std::optional<int64_t> witnessed = pending.witness.until())
    until = until ? std::min(*until, *witnessed) : *witnessed;
  KIV_TRY_ASSIGN(const int64_t now, clock_());
  // A claim that expired while the answer was computed may be judged either way in it.
  if (until && *until <= now) return {};
  if (now < pending.from) return {};
  std::vector<platform::FileSight> files = pending.witness.files();
  size_t bytes = held_bytes(answer) + allocated(sizeof(Entry)) + allocated(sizeof(Held)) +
                 text_bytes(pending.key.root) + text_bytes(pending.key.digest) +
                 allocated(files.capacity() * sizeof(platform::FileSight));
  for (const platform::FileSight& file : files) bytes += text_bytes(file.path);
  if (bytes > kAnswerBytes) return {};
  auto held = std::make_shared<const Held>(Held{std::move(answer), std::move(files)});
  std::lock_guard locked(mutex_);
  // The same key may have been kept by a call that ran beside this one; the newer window wins.
  auto same = std::ranges::find_if(entries_, [&](const Entry& e) {
    return e.key.digest == pending.key.digest && e.key.root == pending.key.root;
  });
  if (same != entries_.end()) {
    held_bytes_ -= same->bytes;
    entries_.erase(same);
  }
  entries_.push_front(Entry{std::move(pending.key), std::move(held), pending.from, until, bytes});
  held_bytes_ += bytes;
  ++kept_;
  evict_locked();
  return {};
}

void KeptAnswers::evict_locked() {
  // The newest answer's project keeps its most recent few; then the least recently used of all go while
  // the answers hold more than their bytes.
  const std::string root = entries_.front().key.root;
  size_t of_root = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->key.root == root && ++of_root > kAnswersPerProject) {
      held_bytes_ -= it->bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (held_bytes_ > kKeptBytes && entries_.size() > 1) {
    held_bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

KeptAnswers::Counts KeptAnswers::counts() const {
  std::lock_guard locked(mutex_);
  return Counts{served_, computed_, kept_, held_bytes_, entries_.size()};
}

void KeptAnswers::clear() {
  std::lock_guard locked(mutex_);
  entries_.clear();
  held_bytes_ = 0;
}

KeptAnswers& kept_answers() {
  // Never destroyed: a tool call may still run on another thread while the process exits.
  static KeptAnswers* const kept = new KeptAnswers();
  return *kept;
}

}  // namespace kiv::mcp::operations
