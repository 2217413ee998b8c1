// One step's latency as the --json document gives it: count, extremes, mean, percentiles and
// the buckets. Shared by the run's own document and by a merge of several, so that both write
// it the same way. Inside the reporting library only.
#pragma once

#include <nlohmann/json.hpp>

#include "report/run_stats.h"

nlohmann::ordered_json latency_json(const LatencyHistogram& histogram);
