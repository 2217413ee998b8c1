// A comparison rendered from its one model (comparison.h): as a table for people, and as its
// own JSON document for programs. Neither judges anything; both show what the model holds.
#pragma once

#include <string>

#include "compare/comparison.h"

// The table: header, one block per step, the rates, new failures, the verdict. The words that
// come from the documents are shown with their control characters escaped (text.h).
std::string format_comparison(const Comparison& comparison);
// The comparison as its own JSON document, ending with a newline.
std::string comparison_json(const Comparison& comparison);
