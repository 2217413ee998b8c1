// A line on standard error for failed steps: with --verbose for every failed step of every
// cycle; in an endless run without it, for the first failed payload write and the first
// failed wipe, which the tally does not show.
#pragma once

#include <array>

#include "loop/cycle_record.h"

class FailureLog : public Reporter {
 public:
  enum class Lines {
    kEvery,       // --verbose
    kFirstUnseen  // an endless run's first payload write and first wipe that failed
  };
  // `name_workers`: with several workers, each line says whose cycle it was.
  FailureLog(int fd, bool name_workers, Lines lines = Lines::kEvery)
      : fd_(fd), name_workers_(name_workers), lines_(lines) {}

  // "wipe_stress: [worker N: ]cycle N: STEP: REASON", and for kFirstUnseen " (the first; -v
  // shows every one)" after it. Only a failure pays for formatting.
  void record(const CycleRecord& cycle) override;

 private:
  void say(const CycleRecord& cycle, Step step, const char* more);

  int fd_;
  bool name_workers_;
  Lines lines_;
  std::array<bool, kCycleSteps> said_ = {};  // kFirstUnseen: the steps already told of
};
