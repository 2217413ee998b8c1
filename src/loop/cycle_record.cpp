#include "loop/cycle_record.h"

#include <cstddef>

namespace {

// Each step's words: as a failed step, and as a measured latency.
struct StepWords {
  const char* name;
  const char* label;
};
constexpr StepWords kStepWords[kSteps] = {
    {"create", "create+payload"}, {"payload write", "payload write"}, {"wipe", "wipe+delete"},
    {"re-create", "re-create"},   {"name blocked", "name blocked"},   {"cycle", "cycle"},
};

}  // namespace

const char* step_name(Step step) {
  return kStepWords[static_cast<std::size_t>(step)].name;
}

const char* step_label(Step step) {
  return kStepWords[static_cast<std::size_t>(step)].label;
}
