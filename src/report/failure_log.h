// --verbose: a line on standard error for every failed step of every cycle.
#pragma once

#include "loop/cycle_record.h"

class FailureLog : public Reporter {
 public:
  // `name_workers`: with several workers, each line says whose cycle it was.
  FailureLog(int fd, bool name_workers) : fd_(fd), name_workers_(name_workers) {}

  // "wipe_stress: [worker N: ]cycle N: STEP: REASON". Only a failure pays for formatting.
  void record(const CycleRecord& cycle) override;

 private:
  int fd_;
  bool name_workers_;
};
