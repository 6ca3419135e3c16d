// Context benchmarks time the store calls a context makes apart from the context's own work: each
// reads interface is wrapped, and every call adds its time (wall and process CPU) to one total and
// to its own line.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/assessment/dependency_resolution.hpp"
#include "context/bootstrap/bootstrap_reads.hpp"
#include "context/delta/work_delta.hpp"
#include "context/reads/context_reads.hpp"

namespace kiv::bench {

// CPU time of the whole process, which the load of a shared machine stretches less than wall time.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  // The two fields of the timespec are joined into one nanosecond count: 1 s and 250,000,000 ns
  // become 1,250,000,000 ns. The result carries this clock's own type, so subtracting a
  // steady_clock reading from it by mistake does not compile.
  static time_point now() {
    // Zeroed first, because the return value of clock_gettime is not looked at: if the call
    // failed, the reading would be zero and not whatever lay on the stack.
    timespec t{};
    // The process clock sums the CPU time of every thread, so work the store hands to other
    // threads is counted too. Two threads busy for 5 ms each during a 5 ms call add about 10 ms,
    // which is why a CPU figure can exceed the wall figure.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

// Store call times of one run: the total and each call's own share.
struct CallTotals {
  // The braces matter: a duration declared without them starts with an indeterminate value, and
  // every call only adds to what is there.
  std::chrono::steady_clock::duration total{};
  CpuClock::duration total_cpu{};
  // Wall time only; CPU time is kept for the total alone. An entry appears when its call first
  // finishes, so a name that is absent was not called. Whatever is added to or taken from an entry
  // is also added to or taken from total, so the entries sum to total.
  std::map<std::string, std::chrono::steady_clock::duration> by_call;
};

// Adds the time of one call to the totals.
class CallTimer {
 public:
  // The clocks start in the initializer list, in the order the members are declared: wall first,
  // CPU second. The totals are held by reference and must outlive the timer. Nothing locks them,
  // so calls that share one CallTotals must not overlap on different threads.
  CallTimer(CallTotals& totals, const char* call)
      : totals_(totals), call_(call), start_(std::chrono::steady_clock::now()), cpu_start_(CpuClock::now()) {}
  // Recording in the destructor covers every way out of a call, an exception included. In the
  // wrappers below the returned value is built before the timer is destroyed, so building it
  // counts as part of the call.
  ~CallTimer() {
    // Read once, before any bookkeeping, so that total and the call's own line get the same figure
    // and neither includes the map lookup below.
    const auto spent = std::chrono::steady_clock::now() - start_;
    totals_.total += spent;
    // The CPU clock is read here, ahead of the by_call update, so that building the key and
    // searching the map do not count as the store's CPU time.
    totals_.total_cpu += CpuClock::now() - cpu_start_;
    // A first call creates its entry at zero and then adds to it. Two calls of 3 ms and 4 ms under
    // one name leave 7 ms on that line.
    totals_.by_call[call_] += spent;
  }
  // A copy would add the same span a second time when it was destroyed.
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  CallTotals& totals_;
  // Only the pointer is kept, and the text is read in the destructor, so the name must outlive the
  // timer. The wrappers pass string literals, which do.
  const char* call_;
  std::chrono::steady_clock::time_point start_;
  CpuClock::time_point cpu_start_;
};

// The store's context reads, timed.
class TimedContextReads final : public context::reads::ContextReads {
 public:
  using Scope = context::request::WorkScope;
  // Takes ownership of the wrapped reads but only borrows the totals, so the totals must outlive
  // this object. The inner pointer must not be null: each method goes through it without a check.
  TimedContextReads(std::unique_ptr<context::reads::ContextReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  core::Result<context::reads::ProjectRecord> find_project_by_id(const std::string& p) override {
    // The timer needs a name. An unnamed temporary would be destroyed at the end of this line and
    // would time nothing of the call below. The other methods follow the same pattern: start the
    // timer, forward the arguments unchanged, return the inner result, errors included, as it is.
    CallTimer t(total_, "find_project_by_id");
    return inner_->find_project_by_id(p);
  }
  core::Result<std::vector<context::values::SourceRecord>> list_active_sources(
      const std::string& p) override {
    CallTimer t(total_, "list_active_sources");
    return inner_->list_active_sources(p);
  }
  core::Result<context::reads::SourcedWorkItem> find_work_item_by_key(const std::string& p,
                                                                      const std::string& k) override {
    CallTimer t(total_, "find_work_item_by_key");
    return inner_->find_work_item_by_key(p, k);
  }
  core::Result<context::reads::SourcedWorkItem> work_external_key(const std::string& p,
                                                                  const std::string& id) override {
    CallTimer t(total_, "work_external_key");
    return inner_->work_external_key(p, id);
  }
  core::Result<std::vector<context::reads::SourcedWorkItem>> list_work_items(const std::string& p) override {
    CallTimer t(total_, "list_work_items");
    return inner_->list_work_items(p);
  }
  core::Result<std::vector<context::values::RuleApplicability>> list_rules(
      const std::string& p, const Scope& scope, std::span<const core::query::PathScope> reach) override {
    // The string literal is the only link between a method and its line in the results. A method
    // added by copying another must change it, or its time is booked under the other's name.
    CallTimer t(total_, "list_rules");
    return inner_->list_rules(p, scope, reach);
  }
  core::Status verify_reviewed_output(const core::Json& value) override {
    CallTimer t(total_, "verify_reviewed_output");
    return inner_->verify_reviewed_output(value);
  }
  core::Status verify_reviewed_output_text(std::string_view compact,
                                           const std::function<core::Json()>& build) override {
    // The build callback is passed on as it is, so if the inner check calls it, the time it takes
    // stays in this call's figure. Only the pieces variant below takes caller time back out.
    CallTimer t(total_, "verify_reviewed_output_text");
    return inner_->verify_reviewed_output_text(compact, build);
  }
  // The pieces are the caller's own work: the time spent writing them, outside the check of each, is
  // taken back from the call.
  core::Status verify_reviewed_output_pieces(const CompactPieces& write,
                                             const std::function<core::Json()>& build) override {
    // One variable for the name, because the timer adds to this line and the correction at the end
    // subtracts from it; two different spellings would leave one line too high and another
    // negative.
    const char* call = "verify_reviewed_output_pieces";
    // Stays zero if the inner call never asks for the pieces, and then the correction takes
    // nothing off.
    std::chrono::steady_clock::duration writing{};
    CpuClock::duration writing_cpu{};
    // Stands in for the caller's writer and wraps the sink it is given, so that both directions
    // are measured. It refers to locals of this method, so it is valid only until the inner call
    // returns.
    auto timed_write = [&](const std::function<void(std::string_view)>& sink) {
      const auto start = std::chrono::steady_clock::now();
      const auto cpu_start = CpuClock::now();
      std::chrono::steady_clock::duration checking{};
      CpuClock::duration checking_cpu{};
      // Each piece the caller produces passes through here to the inner sink. The time inside the
      // sink is the store's checking and is summed on its own, since it happens in the middle of
      // the caller's writing.
      write([&](std::string_view piece) {
        const auto piece_start = std::chrono::steady_clock::now();
        const auto piece_cpu = CpuClock::now();
        sink(piece);
        checking += std::chrono::steady_clock::now() - piece_start;
        checking_cpu += CpuClock::now() - piece_cpu;
      });
      // What is left after the sink's share is the caller's own work. If the writer runs for 6 ms
      // and its sink calls take 4 ms of that, 2 ms are added to writing. Adding rather than
      // assigning keeps the sum right should the inner call run the writer more than once.
      writing += std::chrono::steady_clock::now() - start - checking;
      writing_cpu += CpuClock::now() - cpu_start - checking_cpu;
    };
    // Declared outside the block so that the result outlives the timer.
    core::Status status;
    {
      // The block ends the timer before the correction, so the full span is already booked when
      // the writing is taken off, and the subtractions themselves are not timed. A call of 10 ms
      // with 2 ms of writing ends up as 8 ms.
      CallTimer t(total_, call);
      status = inner_->verify_reviewed_output_pieces(timed_write, build);
    }
    total_.total -= writing;
    total_.total_cpu -= writing_cpu;
    // Taken from the call's line as well as from the totals, or the lines would no longer sum to
    // total.
    total_.by_call[call] -= writing;
    return status;
  }
  core::Status verify_reviewed_items(const std::string& p, const std::vector<context::budget::EntityRef>& e,
                                     const std::string& text) override {
    CallTimer t(total_, "verify_reviewed_items");
    return inner_->verify_reviewed_items(p, e, text);
  }
  core::Result<context::reads::CheckedBranch> load_branch_checked(const std::string& p,
                                                                  const std::string& b) override {
    CallTimer t(total_, "load_branch_checked");
    return inner_->load_branch_checked(p, b);
  }
  core::Result<context::reads::SessionRecord> load_session(const std::string& p,
                                                           const std::string& s) override {
    CallTimer t(total_, "load_session");
    return inner_->load_session(p, s);
  }
  // The last four arguments share one type, so a swapped pair would still compile here. Keep them
  // in the order of the interface when forwarding.
  core::Result<context::reads::SessionRecord> select_active_session(
      const std::string& p, const std::optional<std::string>& s, const std::optional<std::string>& w,
      const std::optional<std::string>& a, const std::optional<std::string>& b) override {
    CallTimer t(total_, "select_active_session");
    return inner_->select_active_session(p, s, w, a, b);
  }
  core::Result<bool> catalog_is_source_mode(const std::string& p) override {
    CallTimer t(total_, "catalog_is_source_mode");
    return inner_->catalog_is_source_mode(p);
  }
  core::Result<std::vector<context::reads::WorkstreamCatalogEntry>> read_workstream_catalog(
      const std::string& p) override {
    CallTimer t(total_, "read_workstream_catalog");
    return inner_->read_workstream_catalog(p);
  }
  // Reads through the scoped read are not timed; the fixtures have no workstreams.
  core::Result<std::unique_ptr<context::reads::ScopedRead>> open_scoped_read(
      const std::string& p, const context::reads::ReadPrincipal& principal,
      const context::reads::ScopedReadBinding& binding) override {
    // Covers the opening alone: the reader is returned without a timed wrapper around it.
    CallTimer t(total_, "open_scoped_read");
    return inner_->open_scoped_read(p, principal, binding);
  }

 private:
  std::unique_ptr<context::reads::ContextReads> inner_;
  CallTotals& total_;
};

// The bootstrap's own store reads (a compile's checkpoint and execution reads too), timed.
class TimedBootstrapReads final : public context::bootstrap::BootstrapReads {
 public:
  // May share one CallTotals with the other wrappers, provided that calls do not run at the same
  // time. Calls of all of them then go into one total.
  TimedBootstrapReads(std::unique_ptr<context::bootstrap::BootstrapReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  using Checkpoint = std::optional<context::bootstrap::CheckpointRecord>;
  using Executions = std::vector<store::executions::Execution>;
  using Branch = std::optional<std::string>;
  using Scoped = context::reads::ScopedRead;

  // This name and the next two also exist on the delta reads, which put a prefix before theirs so
  // that the lines stay apart in shared totals.
  core::Result<Checkpoint> latest_session_checkpoint(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "latest_session_checkpoint");
    return inner_->latest_session_checkpoint(p, s);
  }
  core::Result<Checkpoint> received_handoff_checkpoint(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "received_handoff_checkpoint");
    return inner_->received_handoff_checkpoint(p, s);
  }
  core::Result<Checkpoint> latest_workstream_checkpoint(const std::string& p, const std::string& w,
                                                        const Branch& b) override {
    CallTimer t(total_, "latest_workstream_checkpoint");
    return inner_->latest_workstream_checkpoint(p, w, b);
  }
  core::Result<Executions> list_registered_executions(const std::string& p, const std::string& w) override {
    CallTimer t(total_, "list_registered_executions");
    return inner_->list_registered_executions(p, w);
  }
  // The scoped read is the caller's and is only lent to the inner call. Whatever the inner call
  // does with it before returning counts towards this line, although direct calls on the same
  // object are not timed.
  core::Result<context::bootstrap::ScopedWorkstream> scoped_workstream(Scoped& s) override {
    CallTimer t(total_, "scoped_workstream");
    return inner_->scoped_workstream(s);
  }
  core::Result<std::optional<std::string>> catalog_source(Scoped& s) override {
    CallTimer t(total_, "catalog_source");
    return inner_->catalog_source(s);
  }
  core::Result<Checkpoint> session_recovery_checkpoint(Scoped& s, const std::string& id) override {
    CallTimer t(total_, "session_recovery_checkpoint");
    return inner_->session_recovery_checkpoint(s, id);
  }
  core::Result<Checkpoint> resolve_work_checkpoint(Scoped& s, const std::string& k,
                                                   const Branch& b) override {
    CallTimer t(total_, "resolve_work_checkpoint");
    return inner_->resolve_work_checkpoint(s, k, b);
  }
  core::Result<Executions> resolve_session_executions(Scoped& s, const std::string& k,
                                                      const Branch& b) override {
    CallTimer t(total_, "resolve_session_executions");
    return inner_->resolve_session_executions(s, k, b);
  }
  // The result has two layers, an error or an optional that may be empty. Both go back untouched,
  // so an empty answer is not turned into an error or a zero.
  core::Result<std::optional<uint64_t>> resolve_owned_work(Scoped& s, const std::string& k) override {
    CallTimer t(total_, "resolve_owned_work");
    return inner_->resolve_owned_work(s, k);
  }

 private:
  std::unique_ptr<context::bootstrap::BootstrapReads> inner_;
  CallTotals& total_;
};

// A delta's unscoped store reads, timed.
class TimedDeltaReads final : public context::delta::DeltaReads {
 public:
  using Checkpoint = context::delta::CheckpointRecord;
  using Branch = std::optional<std::string>;
  // Same terms as the other wrappers: owns a non-null inner object, borrows totals that must
  // outlive it.
  TimedDeltaReads(std::unique_ptr<context::delta::DeltaReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  core::Result<std::string> find_project_id_by_root(const std::string& root) override {
    CallTimer t(total_, "find_project_id_by_root");
    return inner_->find_project_id_by_root(root);
  }
  core::Result<Branch> resolve_branch(const std::string& p, const std::string& selector) override {
    CallTimer t(total_, "resolve_branch");
    return inner_->resolve_branch(p, selector);
  }
  core::Result<Checkpoint> load_checkpoint(const std::string& p, const std::string& id) override {
    CallTimer t(total_, "load_checkpoint");
    return inner_->load_checkpoint(p, id);
  }
  core::Result<std::optional<Checkpoint>> latest_session_checkpoint(const std::string& p,
                                                                    const std::string& s) override {
    // The prefix keeps this line apart from the bootstrap read of the same name. Without it,
    // shared totals would merge the two into one figure.
    CallTimer t(total_, "delta.latest_session_checkpoint");
    return inner_->latest_session_checkpoint(p, s);
  }
  core::Result<std::optional<Checkpoint>> received_handoff_checkpoint(const std::string& p,
                                                                      const std::string& s) override {
    CallTimer t(total_, "delta.received_handoff_checkpoint");
    return inner_->received_handoff_checkpoint(p, s);
  }
  core::Result<std::optional<Checkpoint>> latest_workstream_checkpoint(const std::string& p,
                                                                       const std::string& w,
                                                                       const Branch& b) override {
    CallTimer t(total_, "delta.latest_workstream_checkpoint");
    return inner_->latest_workstream_checkpoint(p, w, b);
  }
  core::Result<uint64_t> session_recovery_anchor(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "session_recovery_anchor");
    return inner_->session_recovery_anchor(p, s);
  }
  // Three of the numbers stand side by side with the same type, so the compiler would not notice
  // if baseline and a limit changed places.
  core::Result<context::delta::DeltaReport> delta_entry(const std::string& p, uint64_t upper,
                                                        const std::string& w, const Branch& b,
                                                        uint64_t baseline, uint64_t event_limit,
                                                        uint64_t entity_limit) override {
    CallTimer t(total_, "delta_entry");
    return inner_->delta_entry(p, upper, w, b, baseline, event_limit, entity_limit);
  }

 private:
  std::unique_ptr<context::delta::DeltaReads> inner_;
  CallTotals& total_;
};

// The dependency, decision and evidence reads, timed.
class TimedDependencyReads final : public context::assessment::DependencyReads {
 public:
  TimedDependencyReads(std::unique_ptr<context::assessment::DependencyReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  core::Result<context::assessment::DependencyGraph> load_graph(const std::string& p,
                                                                const std::string& w) override {
    CallTimer t(total_, "load_graph");
    return inner_->load_graph(p, w);
  }
  core::Result<std::vector<context::assessment::DecisionEntry>> decision_applicability(
      const std::string& p, const std::string& w,
      const std::optional<std::vector<std::string>>& paths) override {
    // An absent list of paths and an empty one are different values of this argument, and the
    // difference reaches the inner call.
    CallTimer t(total_, "decision_applicability");
    return inner_->decision_applicability(p, w, paths);
  }
  core::Result<std::vector<context::assessment::EvidenceEntry>> evidence_currency(
      const std::string& p, const std::string& w, const std::optional<std::string>& sha,
      const std::optional<std::string>& branch) override {
    CallTimer t(total_, "evidence_currency");
    return inner_->evidence_currency(p, w, sha, branch);
  }

 private:
  std::unique_ptr<context::assessment::DependencyReads> inner_;
  CallTotals& total_;
};

}  // namespace kiv::bench
