// What a run needs of the system, checked before anything is touched: a run that could not
// have it is refused with the reason, rather than counting the system's refusals as bad
// cycles. Beside main, which it serves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os.h"

// The data files' names in the working directory: the one name, or with several workers each
// worker's own.
std::vector<std::string> data_file_names(const std::string& file, unsigned jobs);

// Why a run of `jobs` workers with `results_files` results files still to open cannot have the
// file descriptors it needs under the process's limit, or empty when it can.
std::string descriptor_shortfall(unsigned jobs, std::size_t results_files);

// Why one of the data files' `names` (data_file_names) can never be made in the working
// directory, or empty when each can: a name longer than its file system takes.
std::string unusable_name(const std::vector<std::string>& names);

// Claims the data files' `names` (data_file_names) in the working directory for this run, for
// as long as `claim` lives; why the run cannot have them (another run of the program is using
// one), or empty when it can, or when no claim can be had there and the run goes on without.
std::string names_in_use(const std::vector<std::string>& names, os::NameClaim& claim);
