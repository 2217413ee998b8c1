#include "loop/stress_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "loop/cycle.h"
#include "platform/file_ops.h"

namespace {

using stress_cycle::Clock;
using stress_cycle::CycleSettings;
using stress_cycle::deadline_after;
using stress_cycle::out_of_descriptors;
using stress_cycle::Phase;
using stress_cycle::phase_name;
using stress_cycle::run_cycle;

constexpr char kBadCreate[] = "bad creat\n";

// One complete line per write, so that a log cut short by a signal ends with a whole line and
// holds every line printed before it. False when the output has failed for good (a closed
// pipe, a full disk): a line that went out only in part is then taken back where it can be,
// so that no later reader finds half a line glued to the next.
bool print_line(int fd, const char* line, std::size_t size) {
  std::size_t written = 0;
  if (file_ops::write_all(fd, line, size, written)) return true;
  const int error = errno;  // why the line failed, whatever taking it back does
  file_ops::take_back(fd, written);
  errno = error;
  return false;
}

// Formats the tally line into `line`, which holds any pair of 64-bit counts, and returns its
// length. On the stack, so that a cycle allocates nothing for it.
constexpr std::size_t kTallyLineMax = 64;
std::size_t format_tally(const StressTally& tally, char (&line)[kTallyLineMax]) {
  const int size =
      std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=%" PRIu64 "\n", tally.ok, tally.bad);
  return static_cast<std::size_t>(size);
}

// Holds the workers back until it is opened, once.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// How far a reason to end reaches: a time limit lets a worker that has not run a cycle yet
// run one; everything else ends every worker at its next boundary.
enum Halt : int { kGoOn = 0, kAfterFirstCycle = 1, kNow = 2 };

// What the workers share. Under the one lock: the tally and its facts, the turn that orders
// the tally lines and the reporters, and the end. The lock is never held while anything is
// written: a tally or trace reader that stalls holds up the turn, never the lock, so that a
// stop can always wind the run up.
class Run {
 public:
  Run(int out_fd, const StressConfig& config)
      : out_fd_(out_fd),
        config_(config),
        start_(Clock::now()),
        phases_(config.jobs),
        next_print_(config.interval ? deadline_after(start_, *config.interval) : start_) {
    result_.workers.resize(config.jobs);
    for (auto& phase : phases_) phase.store(Phase::kIdle, std::memory_order_relaxed);
  }

  Gate gate;

  void start_reporters() {
    for (Reporter* reporter : config_.reporters) reporter->started(start_);
  }

  // Runs worker `worker` (from 1) until the run ends. Nothing escapes: a failure of the
  // program's own (memory) ends the run as such, with what was recorded kept.
  void work(unsigned worker) noexcept {
    try {
      cycles(worker);
    } catch (const std::bad_alloc&) {
      own_failure(std::string("cannot allocate memory: ") + std::strerror(ENOMEM));
    } catch (const std::exception& error) {
      own_failure(std::string("worker failed: ") + error.what());
    } catch (...) {
      own_failure("worker failed");
    }
    phases_[worker - 1].store(Phase::kIdle, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++workers_done_;
    }
    done_.notify_all();
  }

  // Ends the run before its first cycle: the caller refused it, or could not start every
  // worker.
  void refuse() { end(StressEnd::kRefused); }

  // With several workers: waits until all are done, or, once a stop has come, until they
  // are done or `stop_grace` has passed. False when some are still caught in a step.
  bool wait_for_workers() {
    std::unique_lock<std::mutex> hold(lock_);
    const auto all_done = [this] { return workers_done_ == config_.jobs; };
    if (config_.stop == nullptr) {
      done_.wait(hold, all_done);
      return true;
    }
    // A signal handler cannot wake a condition: look at the stop now and then.
    constexpr auto kLook = std::chrono::milliseconds(50);
    std::optional<Clock::time_point> give_up;
    while (!all_done()) {
      if (!give_up && config_.stop->load(std::memory_order_relaxed) != 0) {
        give_up = deadline_after(Clock::now(), config_.stop_grace);
      }
      if (give_up && Clock::now() >= *give_up) return false;
      done_.wait_for(hold, kLook);
    }
    return true;
  }

  // Closes the run to its workers and gives what it recorded. Where a worker is still caught
  // (`all_done` false), it is named; whatever it does when it comes back is left out. The
  // reporters are finished, and the last lines written, only where no worker is in the
  // middle of them: a worker caught writing its tally line has not touched the reporters yet
  // and will not, but the output it is caught on is not written again.
  StressResult finish(bool all_done) {
    bool reporters_free = true;
    bool output_free = true;
    bool final_tally = false;
    bool bad_create = false;
    StressTally tally;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
      output_free = turn_phase_ == Phase::kIdle;
      reporters_free = output_free || turn_phase_ == Phase::kTally;
      if (!all_done) {
        // Wound up by a stop: the run ends by its signal, whatever ended the cycles first.
        const int signal = config_.stop->load(std::memory_order_relaxed);
        if (!ended_) result_.facts.stopped_by = StressEnd::kStopped;
        ended_ = true;
        result_.facts.signal = signal;
        for (unsigned worker = 1; worker <= config_.jobs; ++worker) {
          const Phase phase = phases_[worker - 1].load(std::memory_order_relaxed);
          if (phase != Phase::kIdle && phase != Phase::kQueued) {
            result_.blocked.push_back({worker, phase_name(phase)});
          }
        }
      }
      if (config_.time_limit && result_.facts.stopped_by == StressEnd::kTimeLimit) {
        for (const StressTally& share : result_.workers) {
          if (share.ok + share.bad == 0) ++result_.facts.idle_workers;
        }
      }
      // With an interval, the tally as it ended, unless the last line already shows it.
      final_tally = config_.interval && output_error_ == 0 &&
                    (printed_.ok != result_.tally.ok || printed_.bad != result_.tally.bad);
      bad_create = result_.facts.bad_create;
      tally = result_.tally;
      result_.reporters_finished = reporters_free;
    }
    turn_.notify_all();  // workers waiting for their turn see the run closed and leave
    if (output_free) {
      char line[kTallyLineMax];
      if (final_tally && !print_line(out_fd_, line, format_tally(tally, line))) {
        output_failed(errno, true);
      }
      if (bad_create && !print_line(out_fd_, kBadCreate, sizeof kBadCreate - 1)) {
        output_failed(errno, true);
      }
    }
    if (reporters_free) {
      const Clock::time_point end = config_.timed ? Clock::now() : Clock::time_point();
      for (Reporter* reporter : config_.reporters) reporter->finished(end);
    }
    const std::lock_guard<std::mutex> hold(lock_);
    return result_;
  }

 private:
  void cycles(unsigned worker) {
    const std::string name =
        config_.jobs > 1 ? worker_file_name(config_.file_name, worker) : config_.file_name;
    const CycleSettings settings{name.c_str(), config_.file_size, config_.timed, config_.wait_free,
                                 config_.stop};
    std::atomic<Phase>& phase = phases_[worker - 1];
    for (bool first = true;; first = false) {
      if (!boundary(first)) return;
      CycleRecord record;
      record.worker = worker;
      record.cycle = next_cycle_.fetch_add(1, std::memory_order_relaxed);
      if (config_.cycle_limit != kNoCycleLimit && record.cycle > config_.cycle_limit) {
        end(StressEnd::kCycleLimit);
        return;
      }
      run_cycle(settings, record, phase);
      if (const std::optional<Step> step = out_of_descriptors(record)) {
        const std::size_t at = static_cast<std::size_t>(*step);
        own_failure(std::string("out of file descriptors at the ") + step_name(*step) +
                    " of cycle " + std::to_string(record.cycle) + ": " +
                    os::describe_with_code(record.reason[at]));
        return;
      }
      if (!report(record, phase)) return;
      phase.store(Phase::kIdle, std::memory_order_relaxed);
      if (!record.created) {
        end(StressEnd::kBadCreate);
        return;
      }
    }
  }

  // Whether a cycle may begin here: no stop, no end reached. The boundary between cycles is
  // the only place a run is stopped from outside. Every worker runs at least one cycle of a
  // run bounded in time, so that a bound shorter than starting the workers still tests
  // something rather than passing on nothing.
  bool boundary(bool first) {
    if (config_.stop != nullptr) {
      if (const int signal = config_.stop->load(std::memory_order_relaxed); signal != 0) {
        end(StressEnd::kStopped, signal);
        return false;
      }
    }
    const int halt = halt_.load(std::memory_order_relaxed);
    if (halt == kNow || (halt == kAfterFirstCycle && !first)) return false;
    if (!first && config_.time_limit && Clock::now() - start_ >= *config_.time_limit) {
      end(StressEnd::kTimeLimit);
      return false;
    }
    return true;
  }

  // The first reason to end is the one the summary gives; the facts are kept apart from it.
  void end(StressEnd why, int signal = 0) {
    const std::lock_guard<std::mutex> hold(lock_);
    end_locked(why, signal);
  }
  void end_locked(StressEnd why, int signal = 0) {
    if (!ended_) {
      ended_ = true;
      result_.facts.stopped_by = why;
      result_.facts.signal = signal;
    }
    const int reach = why == StressEnd::kTimeLimit ? kAfterFirstCycle : kNow;
    if (halt_.load(std::memory_order_relaxed) < reach) {
      halt_.store(reach, std::memory_order_relaxed);
    }
  }

  void own_failure(const std::string& why) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (result_.facts.own_failure.empty()) result_.facts.own_failure = why;
    end_locked(StressEnd::kOwnFailure);
  }

  // `closing`: the run's own last lines, written once the run is closed to its workers.
  void output_failed(int error, bool closing = false) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (closed_ && !closing) return;  // a worker back from a stop that wound the run up
    if (output_error_ == 0) output_error_ = error != 0 ? error : EIO;
    if (result_.facts.output_error == 0) result_.facts.output_error = output_error_;
    end_locked(StressEnd::kOutputFailed);
  }

  // Gives a finished cycle its turn: counted, its tally line written, the record completed
  // and handed to every reporter, in the order of the tally lines. False when the run was
  // closed meanwhile (a stop wound it up without this worker), and the record went nowhere.
  bool report(CycleRecord& record, std::atomic<Phase>& phase) {
    char line[kTallyLineMax];
    std::size_t line_size = 0;
    {
      std::unique_lock<std::mutex> hold(lock_);
      const std::uint64_t ticket = next_ticket_++;
      phase.store(Phase::kQueued, std::memory_order_relaxed);
      turn_.wait(hold, [&] { return serving_ == ticket || closed_; });
      if (closed_) return false;
      turn_phase_ = Phase::kTally;
      phase.store(Phase::kTally, std::memory_order_relaxed);
      // The line counts this cycle; the run's results count it once its record is complete,
      // so that the tally, the facts and every reporter count the same cycles even when a
      // stop winds the run up while this line is caught on its way out.
      if (record.created) {
        ++(record.ok ? lines_.ok : lines_.bad);
        if (output_error_ == 0 && print_due()) {
          printed_ = lines_;
          line_size = format_tally(lines_, line);
        }
      }
      record.tally_written = output_error_ == 0;
    }
    // Our turn: no other worker writes, and the lock is free for a stop to wind the run up.
    // The turn passes on however this ends.
    const PassTurn pass(*this);
    if (line_size != 0 && !print_line(out_fd_, line, line_size)) {
      record.tally_written = false;
      output_failed(errno);
    }
    if (config_.timed) record.total = Clock::now() - record.start;
    {
      // Past this, a stop that winds the run up leaves the reporters to this worker.
      const std::lock_guard<std::mutex> hold(lock_);
      if (closed_) return false;
      count(record);
      turn_phase_ = Phase::kReporting;
      phase.store(Phase::kReporting, std::memory_order_relaxed);
    }
    for (Reporter* reporter : config_.reporters) reporter->record(record);
    return true;
  }

  // A complete record, in the run's results and facts; under the lock.
  void count(const CycleRecord& record) {
    RunFacts& facts = result_.facts;
    if (!record.created) {
      facts.bad_create = true;
      if (!facts.failed_create) facts.failed_create = failed_step(record, Step::kCreate);
      return;
    }
    StressTally& mine = result_.workers[record.worker - 1];
    ++(record.ok ? result_.tally.ok : result_.tally.bad);
    ++(record.ok ? mine.ok : mine.bad);
    if (!record.ok) ++facts.bad;
    if (record.failed_at(Step::kPayloadWrite)) ++facts.payload_failures;
    if (record.failed_at(Step::kWipe)) ++facts.wipe_failures;
    if (!facts.first_failure) {
      for (const Step step : {Step::kPayloadWrite, Step::kWipe, Step::kRecreate}) {
        if (record.failed_at(step)) {
          facts.first_failure = failed_step(record, step);
          break;
        }
      }
    }
  }

  static FailedStep failed_step(const CycleRecord& record, Step step) {
    return {step, record.reason[static_cast<std::size_t>(step)], record.cycle, record.worker};
  }

  // Whether this cycle's tally line is due: after every cycle, or once per interval.
  bool print_due() {
    if (!config_.interval) return true;
    const Clock::time_point now = Clock::now();
    if (now < next_print_) return false;
    // The next whole interval after now, in one step however many were missed.
    const Clock::duration interval = *config_.interval;
    const auto missed = (now - next_print_) / interval + 1;
    next_print_ = missed > (Clock::time_point::max() - next_print_) / interval
                      ? Clock::time_point::max()
                      : next_print_ + interval * missed;
    return true;
  }

  // Ends a worker's turn and lets the next one in.
  class PassTurn {
   public:
    explicit PassTurn(Run& run) : run_(run) {}
    PassTurn(const PassTurn&) = delete;
    PassTurn& operator=(const PassTurn&) = delete;
    ~PassTurn() {
      {
        const std::lock_guard<std::mutex> hold(run_.lock_);
        run_.turn_phase_ = Phase::kIdle;
        ++run_.serving_;
      }
      run_.turn_.notify_all();
    }

   private:
    Run& run_;
  };

  const int out_fd_;
  const StressConfig config_;  // a copy: workers caught in a step may outlive the caller's
  const Clock::time_point start_;
  std::atomic<std::uint64_t> next_cycle_{1};
  std::atomic<int> halt_{kGoOn};
  std::vector<std::atomic<Phase>> phases_;

  std::mutex lock_;  // the one lock: everything below
  std::condition_variable turn_;
  std::condition_variable done_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  // Where the worker whose turn it is stands; kIdle while no worker has the turn.
  Phase turn_phase_ = Phase::kIdle;
  bool closed_ = false;
  bool ended_ = false;
  unsigned workers_done_ = 0;
  int output_error_ = 0;
  StressResult result_;
  StressTally lines_;    // what the tally lines count: every cycle given its turn
  StressTally printed_;  // what the last line written said
  Clock::time_point next_print_;
};

}  // namespace

std::string worker_file_name(const std::string& name, unsigned worker) {
  // A leading dot starts a hidden name, not an extension.
  const std::size_t dot = name.rfind('.');
  const std::size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
  // Built piece by piece: at -O3, GCC 12 warns wrongly (-Wrestrict) about "-" + std::string.
  std::string result(name, 0, stem);
  result += '-';
  result += std::to_string(worker);
  result.append(name, stem);
  return result;
}

std::string tally_line(const StressTally& tally) {
  char line[kTallyLineMax];
  return std::string(line, format_tally(tally, line));
}

StressResult run_stress(int out_fd, std::uint64_t cycle_limit) {
  return run_stress(out_fd, StressConfig{.cycle_limit = cycle_limit});
}

StressResult run_stress(int out_fd, const StressConfig& config) {
  // Shared with the workers, which may outlive this call: a stop winds the run up without
  // those caught in a step that does not return, and the process then ends with them.
  auto run = std::make_shared<Run>(out_fd, config);
  if (config.jobs <= 1) {
    if (config.ready && !config.ready()) {
      run->refuse();
      return run->finish(true);
    }
    run->start_reporters();
    run->work(1);
    return run->finish(true);
  }
  // The workers wait at a gate until every one of them has been started: a thread the system
  // refuses then ends the run before any cycle has touched a file. (A mutex and a condition
  // rather than std::latch, whose wait GCC 12 builds on its atomic waits, which can miss a
  // wake-up on targets without futexes, Windows among them.)
  std::vector<std::thread> workers;
  try {
    workers.reserve(config.jobs);
    for (unsigned worker = 1; worker <= config.jobs; ++worker) {
      workers.emplace_back([run, worker] {
        run->gate.wait();
        run->work(worker);
      });
    }
  } catch (...) {
    // The caller hears why; those already started stop at once.
    run->refuse();
    run->gate.open();
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  if (config.ready && !config.ready()) run->refuse();
  run->start_reporters();
  run->gate.open();
  const bool all_done = run->wait_for_workers();
  for (std::thread& worker : workers) {
    if (all_done) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  return run->finish(all_done);
}
