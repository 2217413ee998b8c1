// ClamAV's on-access scanner, set up for one test: clamd with a signature database of its own
// (no downloads) and `clamonacc --fdpass` watching one scratch directory with prevention on,
// both started here and stopped by their process ids when the object goes, however the test
// ends. As root, ClamAV is installed where it is missing, with its packaged services kept from
// starting.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "stress_process.h"
#include "test_support.h"

namespace support {

struct ClamavSetup {
  // Samples whose exact content the scanner is to find: a signature name and a file.
  std::vector<std::pair<std::string, std::string>> detect = {};
  // Refuse whatever cannot be scanned, as a scanner that fails closed does.
  bool deny_on_error = false;
};

// What clamd logged for one file: clean verdicts ("OK") and detections ("FOUND").
struct Verdicts {
  std::uint64_t clean = 0;
  std::uint64_t found = 0;
};

class ClamavScanner {
 public:
  using Clock = std::chrono::steady_clock;

  // Why on-access scanning with ClamAV cannot run here, or "" when it can. As root it installs
  // clamav-daemon and clamdscan first where they are missing.
  static std::string unavailable() {
    if (program_is_emulated()) return "Linux's on-access scanning watches the native program";
    if (!running_as_root()) return "needs root: clamonacc answers fanotify permission events";
    if (std::string why = fanotify_unavailable(); !why.empty()) return why;
    if (installed()) return "";
    if (std::string why = install(); !why.empty()) return why;
    return installed() ? "" : "ClamAV's clamd, clamonacc or clamdscan is missing after install";
  }

  // Starts clamd and clamonacc, and returns once a probe file that the database matches can no
  // longer be opened in the watched directory and clamd has logged it. Throws
  // std::runtime_error with both programs' logs when either does not come up.
  explicit ClamavScanner(const ClamavSetup& setup) {
    std::filesystem::create_directories(home_.path() + "/db");
    std::filesystem::create_directories(home_.path() + "/tmp");
    write_text(home_.file("probe"), kProbeText);
    std::string database = signature("WipeStressProbe", home_.file("probe"));
    for (const auto& [name, sample] : setup.detect) database += signature(name, sample);
    write_text(home_.file("db/wipe_stress.hdb"), database);
    write_text(config(), settings(setup));
    // clamd drops to the clamav user, which needs its database, socket, log and scratch room.
    const auto [uid, gid] = clamav_id();
    for (const char* path : {"", "/db", "/tmp", "/db/wipe_stress.hdb"}) {
      if (::chown((home_.path() + path).c_str(), uid, gid) != 0) {
        throw std::runtime_error("cannot hand " + home_.path() + path + " to clamav");
      }
    }

    clamd_.emplace(StressOptions{.program = "/usr/sbin/clamd",
                                 .args = {"-c", config()},
                                 .directory = home_.path(),
                                 .stdout_file = home_.file("clamd.out"),
                                 .stderr_file = home_.file("clamd.err")});
    wait_until("clamd answers a ping", [this] {
      check_running(clamd_, "clamd");
      return command({"/usr/bin/clamdscan", "-c", config(), "--ping", "1"}, 30s) == 0;
    });
    // Written while new, so that the create's own open sees an empty file.
    const std::string probe = watched_.file(kProbeName);
    write_text(probe, kProbeText);
    // clamonacc 1.4 now and then crashes as it starts on a busy machine, and then stays on,
    // watching nothing; such a start is made again.
    for (int attempt = 1; !start_clamonacc(probe); ++attempt) {
      if (attempt == 3) throw std::runtime_error("clamonacc never refused the probe\n" + logs());
    }
    ::unlink(probe.c_str());
    wait_until("clamd logs the probe", [this] {
      const auto all = all_verdicts();
      const auto it = all.find(kProbeName);
      return it != all.end() && it->second.found > 0;
    });
  }

  ~ClamavScanner() {
    // The watcher first, so that nothing is left waiting on a daemon that has gone.
    if (clamonacc_) clamonacc_->stop(SIGTERM);
    stop_daemon();
  }
  ClamavScanner(const ClamavScanner&) = delete;
  ClamavScanner& operator=(const ClamavScanner&) = delete;

  // The directory clamonacc watches.
  const std::string& watched() const { return watched_.path(); }

  // Stops clamd and leaves clamonacc running without it.
  void stop_daemon() {
    if (clamd_) clamd_->stop(SIGTERM);
    clamd_.reset();
  }

  // clamd's verdicts so far for each file in the watched directory, by name, the probe left
  // out.
  std::map<std::string, Verdicts> verdicts() const {
    std::map<std::string, Verdicts> all = all_verdicts();
    all.erase(kProbeName);
    return all;
  }

  // Polls the verdicts until `enough` holds of them or `bound` has passed, and gives the last.
  std::map<std::string, Verdicts> wait_for_verdicts(
      const std::function<bool(const std::map<std::string, Verdicts>&)>& enough,
      std::chrono::milliseconds bound = 60s) const {
    const auto deadline = Clock::now() + bound;
    std::map<std::string, Verdicts> seen = verdicts();
    while (!enough(seen) && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      seen = verdicts();
    }
    return seen;
  }

  // Both programs' logs, for a failure message.
  std::string logs() const {
    std::string text;
    for (const char* log : {"clamd.log", "clamd.out", "clamd.err", "clamonacc.log", "clamonacc.out",
                            "clamonacc.err"}) {
      text += std::string("---- ") + log + "\n" + read_text(home_.file(log));
    }
    return text;
  }

 private:
  static constexpr const char* kProbeName = "wipe_stress-probe.txt";
  static constexpr const char* kProbeText = "wipe_stress: the real scanner's probe\n";

  std::string config() const { return home_.file("clamd.conf"); }

  std::string settings(const ClamavSetup& setup) const {
    std::string text = "LocalSocket " + home_.file("clamd.sock") +
                       "\n"
                       "LocalSocketMode 660\n"
                       "FixStaleSocket yes\n"
                       "DatabaseDirectory " +
                       home_.file("db") + "\nTemporaryDirectory " + home_.file("tmp") +
                       "\nLogFile " + home_.file("clamd.log") +
                       "\n"
                       // Else the log rotates at 1 MB, in the middle of a count.
                       "LogFileMaxSize 0\n"
                       "LogTime yes\n"
                       // Clean verdicts are logged too, so that scans can be counted.
                       "LogClean yes\n"
                       "Foreground yes\n"
                       "User clamav\n"
                       "Bytecode no\n"
                       "SelfCheck 0\n"
                       "OnAccessIncludePath " +
                       watched_.path() +
                       "\n"
                       "OnAccessPrevention yes\n"
                       // The folder itself, without the inotify thread that would follow
                       // its subfolders: one moving part fewer.
                       "OnAccessDisableDDD yes\n"
                       "OnAccessExcludeUname clamav\n"
                       "OnAccessMaxFileSize 5M\n"
                       // A busy machine slows the answers; it must not turn them into errors.
                       "OnAccessCurlTimeout 60000\n";
    if (setup.deny_on_error) text += "OnAccessDenyOnError yes\n";
    return text;
  }

  // Every verdict line in clamd's log for a file in the watched directory, by file name:
  // "<time> -> <path>: OK" or "<time> -> <path>: <name> FOUND".
  std::map<std::string, Verdicts> all_verdicts() const {
    std::map<std::string, Verdicts> all;
    const std::string prefix = watched_.path() + "/";
    for (const std::string& line : lines_of(read_text(home_.file("clamd.log")))) {
      const std::size_t arrow = line.find(" -> " + prefix);
      const std::size_t colon = line.rfind(": ");
      if (arrow == std::string::npos || colon == std::string::npos || colon < arrow) continue;
      const std::size_t name = arrow + 4 + prefix.size();
      const std::string verdict = line.substr(colon + 2);
      Verdicts& file = all[line.substr(name, colon - name)];
      if (verdict == "OK") ++file.clean;
      if (verdict.size() > 6 && verdict.ends_with(" FOUND")) ++file.found;
    }
    return all;
  }

  // Starts clamonacc, anew if it ran before; true once it refuses to open `probe`, false when
  // it crashed or ended instead, or did not get there within half a minute.
  bool start_clamonacc(const std::string& probe) {
    if (clamonacc_) clamonacc_->stop(SIGTERM);
    clamonacc_.emplace(
        StressOptions{.program = "/usr/sbin/clamonacc",
                      .args = {"-F", "-c", config(), "--fdpass", "-l", home_.file("clamonacc.log")},
                      .directory = home_.path(),
                      .stdout_file = home_.file("clamonacc.out"),
                      .stderr_file = home_.file("clamonacc.err")});
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (clamonacc_->wait_exit(0ms) || clamonacc_->wait_signaled(0ms) ||
          read_text(home_.file("clamonacc.err")).find("fatal error") != std::string::npos) {
        return false;
      }
      const UniqueFd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd && errno == EPERM) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void check_running(std::optional<StressProcess>& process, const char* name) const {
    if (const std::optional<int> status = process->wait_exit(0ms)) {
      throw std::runtime_error(std::string(name) + " exited with status " +
                               std::to_string(*status) + "\n" + logs());
    }
    if (const std::optional<int> signal = process->wait_signaled(0ms)) {
      throw std::runtime_error(std::string(name) + " ended by signal " + std::to_string(*signal) +
                               "\n" + logs());
    }
  }

  // Polls `ready` until it holds; a minute without it is a hang.
  void wait_until(const char* what, const std::function<bool()>& ready) const {
    const auto deadline = Clock::now() + 60s;
    while (!ready()) {
      if (Clock::now() > deadline)
        throw std::runtime_error(std::string("timed out: ") + what + "\n" + logs());
      std::this_thread::sleep_for(50ms);
    }
  }

  // An MD5 signature of `sample`'s whole content: "md5:size:name".
  std::string signature(const std::string& name, const std::string& sample) const {
    const std::string out = home_.file("md5sum.out");
    if (command({"/usr/bin/md5sum", sample}, 30s, out) != 0) {
      throw std::runtime_error("md5sum " + sample + " failed");
    }
    const std::string md5 = read_text(out).substr(0, 32);
    return md5 + ":" + std::to_string(std::filesystem::file_size(sample)) + ":" + name + "\n";
  }

  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }

  static std::pair<uid_t, gid_t> clamav_id() {
    struct stat st {};
    // The package makes the user and hands it its own database directory.
    if (::stat("/var/lib/clamav", &st) != 0) throw std::runtime_error("no /var/lib/clamav");
    return {st.st_uid, st.st_gid};
  }

  // Runs a command with its output in `output` (else nowhere), for at most `bound`; its exit
  // status, or -1 when it crashed or had to be killed.
  static int command(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                     const std::string& output = "/dev/null",
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return run_in_child(
        [&]() -> int {
          const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 126;
          const int null = ::open("/dev/null", O_RDONLY);
          if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) return 126;
          for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
          std::vector<char*> args;
          for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
          args.push_back(nullptr);
          ::execv(args[0], args.data());
          return 127;
        },
        false, bound);
  }

  // Whether this kernel lets us hold opens until they are answered, as clamonacc does.
  static std::string fanotify_unavailable() {
    const UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    if (!group) {
      return std::string("no fanotify here: fanotify_init: ") + std::strerror(errno);
    }
    const ScratchDir dir;
    if (::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.path().c_str()) != 0) {
      return errno == EINVAL ? "the kernel has no fanotify permission events "
                               "(CONFIG_FANOTIFY_ACCESS_PERMISSIONS)"
                             : std::string("no fanotify permission events here: fanotify_mark: ") +
                                   std::strerror(errno);
    }
    return "";
  }

  static bool installed() {
    return ::access("/usr/sbin/clamd", X_OK) == 0 && ::access("/usr/sbin/clamonacc", X_OK) == 0 &&
           ::access("/usr/bin/clamdscan", X_OK) == 0 && ::access("/usr/bin/md5sum", X_OK) == 0;
  }

  // apt-get install clamav-daemon clamdscan, with a policy-rc.d that keeps the packaged
  // services from starting (the stock clamd has no database, freshclam no network), removed
  // again if it was ours. "" when it worked.
  static std::string install() {
    // Cases that run at once install one at a time, and the later ones find it done; the lock
    // goes with the descriptor.
    const UniqueFd lock(
        ::open("/run/lock/wipe_stress-clamav.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock) (void)::flock(lock.get(), LOCK_EX);
    if (installed()) return "";
    const char* policy = "/usr/sbin/policy-rc.d";
    std::optional<AtScopeExit> ours;
    if (!name_exists(policy)) {
      write_text(policy,
                 "#!/bin/sh\n# Keeps services from starting while ClamAV installs.\nexit 101\n");
      ::chmod(policy, 0755);
      ours.emplace([policy] { ::unlink(policy); });
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"DEBIAN_FRONTEND", "noninteractive"}};
    const std::vector<std::string> apt = {"/usr/bin/apt-get", "-o", "DPkg::Lock::Timeout=300"};
    auto with = [&apt](std::vector<std::string> args) {
      args.insert(args.begin(), apt.begin(), apt.end());
      return args;
    };
    const ScratchDir logs;
    const std::string log = logs.file("apt.log");
    const auto install_them =
        with({"install", "-y", "--no-install-recommends", "clamav-daemon", "clamdscan"});
    if (command(install_them, 400s, log, env) == 0) return "";
    if (command(with({"update"}), 200s, log, env) == 0 &&
        command(install_them, 400s, log, env) == 0) {
      return "";
    }
    return "ClamAV cannot be installed: apt-get install clamav-daemon clamdscan failed:\n" +
           read_text(log);
  }

  ScratchDir home_;  // configuration, database, socket, logs
  ScratchDir watched_;
  std::optional<StressProcess> clamd_;
  std::optional<StressProcess> clamonacc_;
};

}  // namespace support
