// The kill points of one kind of call in a kill loop: the runs armed at its
// 1st, 2nd, ... call, each killed on entry to it, until a run ends. Every call
// the counting run made is a kill point: a run that ends having made the call
// it was armed at was not stopped there (a call the injection library counts
// but cannot stop, such as one on a thread of its own, whose count starts
// again from zero) and fails the loop; a run that ends having made fewer,
// where the counting run made that many, took a shorter road (under load a
// writer can) and is run again, each such run reported, and where every such
// run stays short the points from there on were never killed: that fails the
// loop, naming them. Both programs' loops (runtime/testing/crash_runs.hpp,
// which the workspace exchange's loop in tests/e2e runs too) step through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace kiv::runtime::testing {

class KindKillPoints {
 public:
  // A run at a call the counting run made that took a shorter road is run again, up to this many runs at
  // that call.
  static constexpr int kShorterRoads = 3;

  // `road` names the loop in its reports; `counted` is how many calls of `call` the counting run made.
  KindKillPoints(std::string road, std::string call, int counted)
      : road_(std::move(road)), call_(std::move(call)), counted_(counted) {}

  // The call the next run is armed at, and as a run's name gives it ("fsync #3").
  int armed() const { return n_; }
  std::string armed_text() const { return call_ + " #" + std::to_string(n_); }

  // After a run that was killed at the armed call: the next one.
  void killed() {
    ++n_;
    shorter_ = 0;
  }

  // After a run that ran to its end having made `made` calls of the kind (`result`, what it printed): true
  // when the same call is armed again, false when the kind's loop is over (failed where the run made the
  // call it was armed at, or where every run armed there took a shorter road).
  bool ended(int made, const std::string& result) {
    if (made >= n_) {
      ADD_FAILURE() << call_ << ": made " << made << ", not killed at #" << n_ << ": " << result;
      return false;
    }
    // A run that ends past the counting run's last call of the kind is the loop's end.
    if (n_ > counted_) return false;
    std::fprintf(stderr, "%s: the run armed at %s ended having made %d of them (the counting run made %d)",
                 road_.c_str(), armed_text().c_str(), made, counted_);
    if (++shorter_ < kShorterRoads) {
      std::fprintf(stderr, ": run again\n");
      return true;
    }
    std::fprintf(stderr, ": %d such runs\n", shorter_);
    ADD_FAILURE() << call_ << " #" << n_ << " to #" << counted_ << " were never killed: each of " << shorter_
                  << " runs armed at #" << n_ << " took a shorter road than the counting run (the last made "
                  << made << " of " << counted_ << "): " << result;
    return false;
  }

 private:
  std::string road_;
  std::string call_;
  int counted_;
  int n_ = 1;
  int shorter_ = 0;
};

}  // namespace kiv::runtime::testing
