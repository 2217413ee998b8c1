#include "cli/run_checks.h"

#include <cstdint>

#include "loop/stress_loop.h"
#include "platform/os.h"

namespace {

// The most descriptors one worker holds at once: in the wipe, the held look at the file (an
// O_PATH descriptor on Linux) and the file opened through it. The create's and the
// re-create's are closed before the next step opens anything, and a plain name in the
// working directory needs no descriptor of its directory. `strace -f -e trace=%desc` on a
// cycle shows the two.
constexpr std::size_t kPerWorker = 2;
// For what the C library or a sanitizer opens for itself. The program's other descriptors
// need no room of their own: the look at each results file while it is made, and the mount
// table read for the results at the end, come when no cycle holds any. (Without this margin,
// `-j 8 -n 3000 -s --json --trace` ran clean under `ulimit -n` at exactly the count, in the
// sanitized test build and without the sanitizers alike, on Debian 12 x86_64.)
constexpr std::size_t kMargin = 2;

}  // namespace

std::vector<std::string> data_file_names(const std::string& file, unsigned jobs) {
  if (jobs <= 1) return {file};
  std::vector<std::string> names;
  for (unsigned worker = 1; worker <= jobs; ++worker) {
    names.push_back(worker_file_name(file, worker));
  }
  return names;
}

std::string descriptor_shortfall(unsigned jobs, std::size_t results_files) {
  const std::size_t wanted = results_files + std::size_t{jobs} * kPerWorker + kMargin;
  std::uint64_t limit = 0;
  std::uint64_t held = 0;
  if (os::descriptors_available(wanted, limit, held)) return "";
  const std::string who = jobs > 1 ? "-j " + std::to_string(jobs) : std::string("the run");
  return who + " needs " + std::to_string(held + wanted) +
         " file descriptors, but the limit (ulimit -n) is " + std::to_string(limit);
}

std::string unusable_name(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string why = os::name_too_long(".", names[i]);
    if (why.empty()) continue;
    const std::string whose =
        names.size() > 1 ? "worker " + std::to_string(i + 1) + "'s file name" : "the file name";
    return "cannot use " + whose + " '" + names[i] + "': " + why;
  }
  return "";
}

std::string names_in_use(const std::vector<std::string>& names, os::NameClaim& claim) {
  const os::Claim result = os::claim_names(names, claim);
  if (result.outcome != os::Claim::kTaken) return "";
  const std::string who = result.holder != 0
                              ? "another run (process " + std::to_string(result.holder) + ")"
                              : std::string("another run of wipe_stress");
  return who + " is using '" + names[result.taken] +
         "' in this directory; give each run a directory (-C) or a file name (-f) of its own";
}
