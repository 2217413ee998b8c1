// Link-time seams around the calls the wipe routine makes (the test binary is linked with
// --wrap for each of them). While armed, each wrapped call is counted and recorded, and the
// n-th call of a chosen function can be made to fail.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace fault {

// kUnlink stays last: the counts are kept per call, up to it.
enum class Call {
  kMalloc,
  kFstat,
  kStatx,
  kFwrite,
  kFflush,
  kFdatasync,
  kFseeko,
  kFclose,
  kUnlink
};

struct Event {
  Call call;
  std::size_t size = 0;  // bytes handed to fwrite
};

// Called at every sync, before it runs, with the descriptor being synced.
using SyncObserver = std::function<void(int fd)>;

// Run once, right after the routine's next look at a name (statx) returns, and then
// forgotten: the moment between the look and the open, for what a neighbour might do there.
extern std::function<void()> after_look;

// Counts and records calls until disarmed; `fail` makes its `nth` call (1-based) fail.
void arm(Call fail = Call::kMalloc, int nth = 0, SyncObserver on_sync = nullptr);
void disarm();
const std::vector<Event>& events();

}  // namespace fault
