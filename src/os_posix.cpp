#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os.h"

namespace os {

volatile std::sig_atomic_t stop_requested = 0;

namespace {

// The first stop signal of either kind is the one the run ends by, and it puts both back to
// their default action: whichever comes next ends the program at once, even while it waits on
// a full pipe. Both are blocked while this runs (sa_mask), so the second cannot slip in before
// the defaults are back.
extern "C" void note_stop(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGINT, &fallback, nullptr);
  ::sigaction(SIGTERM, &fallback, nullptr);
  if (stop_requested == 0) stop_requested = signal;
}

}  // namespace

Error last_error() {
  return Error{errno, false};
}

Error last_runtime_error() {
  return Error{errno, false};
}

std::string describe(Error error) {
  return std::strerror(error.code);
}

bool change_directory(const char* path) {
  return ::chdir(path) == 0;
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // The cycle under way finishes as it would have: its calls are resumed, not failed. A second
  // signal finds the default action back and ends the program at once.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void ignore_file_size_limit() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal's default action let the program live
}

}  // namespace os
