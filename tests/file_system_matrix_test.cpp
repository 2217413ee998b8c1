// The program on the file systems people run, each made for its case and taken down again:
// loop images of ext4, xfs and btrfs; NTFS through ntfs-3g and exFAT through exfat-fuse on loop
// devices; bindfs and gocryptfs; an overlay whose lower layer is another file system; vfat where
// the kernel has a driver for it; and an ext4 and a btrfs with hardly any room left. Each case
// checks the counts, the exit status, the file system's name in the JSON document, and what is
// left in the directory. Root only; the cycles per case come from WIPE_STRESS_FS_CYCLES (300).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"
#include "mounts.h"
#include "platform/os.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using support::FuseMount;
using support::KernelMount;
using support::LoopDevice;
using support::run_command;
using support::ScratchDir;

std::uint64_t cycles_per_case() {
  const char* text = std::getenv("WIPE_STRESS_FS_CYCLES");
  const unsigned long long wanted = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return wanted > 0 ? wanted : 300;
}

// One case's file systems, with everything they stand on, taken down in the reverse order of
// their making whatever the case's outcome. The images live on tmpfs, where a sync costs no
// disk's time.
class Rig {
 public:
  Rig() : base_(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "") {}
  ~Rig() {
    while (!held_.empty()) held_.pop_back();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::string path(const std::string& name) const { return base_.file(name); }
  std::string directory(const std::string& name) const {
    const std::string dir = path(name);
    ::mkdir(dir.c_str(), 0755);
    return dir;
  }
  // An image of `size` holes, made by `mkfs` (its arguments before the image's name).
  std::string image(const std::string& name, const char* size, std::vector<std::string> mkfs) {
    const std::string file = path(name);
    if (run_command({"truncate", "-s", size, file}) != 0) return "";
    mkfs.push_back(file);
    std::string said;
    if (run_command(mkfs, &said) != 0) {
      ADD_FAILURE() << mkfs.front() << " failed: " << said;
      return "";
    }
    return file;
  }

  template <typename T, typename... Args>
  T& hold(Args&&... args) {
    auto piece = std::make_shared<T>(std::forward<Args>(args)...);
    held_.push_back(piece);
    return *piece;
  }

  // A loop image mounted by the kernel; empty when it could not be.
  std::string kernel_image(const char* type, const char* size, std::vector<std::string> mkfs) {
    const std::string file = image(std::string(type) + ".img", size, std::move(mkfs));
    if (file.empty()) return "";
    const std::string dir = directory(type);
    const KernelMount& mount = hold<KernelMount>(file, dir, type, "loop");
    if (!mount.mounted()) {
      ADD_FAILURE() << "cannot mount the " << type << " image";
      return "";
    }
    return dir;
  }

  // An image on a loop device, served by a FUSE daemon in the foreground (`daemon` before the
  // device and the mount point).
  std::string fuse_image(const char* type, std::vector<std::string> mkfs,
                         std::vector<std::string> daemon) {
    const std::string file = image(std::string(type) + ".img", "64M", std::move(mkfs));
    if (file.empty()) return "";
    const LoopDevice& loop = hold<LoopDevice>(file);
    if (!loop.attached()) {
      ADD_FAILURE() << "no loop device for the " << type << " image";
      return "";
    }
    const std::string dir = directory(type);
    daemon.insert(daemon.end(), {loop.device(), dir});
    return fuse(daemon, dir);
  }

  std::string fuse(const std::vector<std::string>& daemon, const std::string& dir) {
    const FuseMount& mount = hold<FuseMount>(daemon, dir);
    if (!mount.mounted()) {
      ADD_FAILURE() << mount.error();
      return "";
    }
    return dir;
  }

 private:
  ScratchDir base_;
  std::vector<std::shared_ptr<void>> held_;
};

// Leaves between 384 KiB and 1 MiB free in `dir`: fills it with one file, then gives back
// 128 KiB at a time. btrfs counts what it frees only once its transaction is on the disk, so
// every step is synced before the free space is read again.
bool nearly_fill(const std::string& dir) {
  const std::string filler = dir + "/filler";
  (void)run_command({"dd", "if=/dev/zero", "of=" + filler, "bs=1M", "conv=fsync"});
  struct stat st {};
  if (::stat(filler.c_str(), &st) != 0) return false;
  off_t size = st.st_size;
  constexpr off_t kStep = 128 * 1024;
  for (int i = 0; i < 2000 && size > kStep; ++i) {
    (void)run_command({"sync", "-f", filler});
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return false;
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes >= 384 * 1024) return free_bytes <= 1024 * 1024;
    size -= kStep;
    if (::truncate(filler.c_str(), size) != 0) return false;
  }
  return false;
}

// What each case needs and where it runs.
struct FileSystemCase {
  const char* name;
  std::vector<const char*> programs;  // what must be installed (scripts/run-tests installs them)
  const char* kernel_type;            // a file system the kernel must know, or nullptr
  std::function<std::string(Rig&)> make;  // the run's directory, empty after a failure
  const char* reported;                   // platform.file_system in the document
  bool nearly_full;
  // On a nearly full file system: whether the wipe's passes fit where the file already is.
  bool overwrites_in_place = true;
};

std::ostream& operator<<(std::ostream& out, const FileSystemCase& c) {
  return out << c.name;
}

std::string ext4(Rig& rig) {
  return rig.kernel_image("ext4", "64M", {"mkfs.ext4", "-q", "-F", "-m", "0"});
}
std::string btrfs(Rig& rig) {
  return rig.kernel_image("btrfs", "256M", {"mkfs.btrfs", "-q", "-f"});
}

const FileSystemCase kCases[] = {
    {"ext4", {"mkfs.ext4"}, "ext4", ext4, "ext4", false},
    {"xfs",
     {"mkfs.xfs"},
     "xfs",
     [](Rig& rig) {
       return rig.kernel_image("xfs", "320M", {"mkfs.xfs", "-q", "-f"});
     },
     "xfs",
     false},
    {"btrfs", {"mkfs.btrfs"}, "btrfs", btrfs, "btrfs", false},
    {"vfat",
     {"mkfs.fat"},
     "vfat",
     [](Rig& rig) { return rig.kernel_image("vfat", "64M", {"mkfs.fat"}); },
     "vfat",
     false},
    {"ntfs_3g",
     {"mkntfs", "ntfs-3g"},
     "fuseblk",
     [](Rig& rig) {
       return rig.fuse_image("ntfs", {"mkntfs", "-F", "-Q", "-q"}, {"ntfs-3g", "-o", "no_detach"});
     },
     "fuseblk (ntfs)",
     false},
    {"exfat_fuse",
     {"mkfs.exfat", "mount.exfat-fuse"},
     "fuseblk",
     // -d keeps it in the foreground (with FUSE's debugging lines, which go nowhere).
     [](Rig& rig) {
       return rig.fuse_image("exfat", {"mkfs.exfat"}, {"mount.exfat-fuse", "-d"});
     },
     "fuseblk (exfat)",
     false},
    {"bindfs",
     {"bindfs"},
     "fuse",
     [](Rig& rig) {
       return rig.fuse({"bindfs", "-f", rig.directory("source"), rig.directory("bindfs")},
                       rig.path("bindfs"));
     },
     "fuse",
     false},
    {"gocryptfs",
     {"gocryptfs"},
     "fuse",
     [](Rig& rig) -> std::string {
       const std::string password = rig.path("password");
       std::ofstream(password) << "not a secret\n";
       const std::string cipher = rig.directory("cipher");
       std::string said;
       if (run_command({"gocryptfs", "-init", "-q", "-passfile", password, cipher}, &said) != 0) {
         ADD_FAILURE() << "gocryptfs -init failed: " << said;
         return "";
       }
       return rig.fuse(
           {"gocryptfs", "-f", "-q", "-passfile", password, cipher, rig.directory("plain")},
           rig.path("plain"));
     },
     "fuse.gocryptfs",
     false},
    // The lower layer on a tmpfs of its own, holding an empty test.dat that the first create
    // whites out; the upper layer on the rig's tmpfs.
    {"overlay_two_file_systems",
     {},
     "overlay",
     [](Rig& rig) -> std::string {
       const std::string lower = rig.directory("lower");
       if (!rig.hold<KernelMount>("tmpfs", lower, "tmpfs", "size=4m").mounted()) return "";
       std::ofstream(lower + "/test.dat").flush();
       const std::string layers = "lowerdir=" + lower + ",upperdir=" + rig.directory("upper") +
                                  ",workdir=" + rig.directory("work");
       const std::string merged = rig.directory("merged");
       if (!rig.hold<KernelMount>("overlay", merged, "overlay", layers).mounted()) {
         ADD_FAILURE() << "cannot mount the overlay";
         return "";
       }
       return merged;
     },
     "overlay",
     false},
    {"nearly_full_ext4",
     {"mkfs.ext4"},
     "ext4",
     [](Rig& rig) -> std::string {
       const std::string dir = ext4(rig);
       return !dir.empty() && nearly_fill(dir) ? dir : "";
     },
     "ext4",
     true},
    {"nearly_full_btrfs",
     {"mkfs.btrfs"},
     "btrfs",
     [](Rig& rig) -> std::string {
       const std::string dir = btrfs(rig);
       return !dir.empty() && nearly_fill(dir) ? dir : "";
     },
     "btrfs",
     true,
     false},
};

// The entries of `dir` but the filler and ext4's lost+found, which the run never touches.
std::vector<std::string> run_entries(const std::string& dir) {
  std::vector<std::string> names = support::entries(dir);
  std::erase_if(names, [](const std::string& n) { return n == "filler" || n == "lost+found"; });
  return names;
}

std::uint64_t failures_counted(const nlohmann::json& document, const std::string& step) {
  std::uint64_t count = 0;
  for (const auto& failure : document["failures"]) {
    if (step.empty() || failure["step"] == step) count += failure["count"].get<std::uint64_t>();
  }
  return count;
}

// The ok count of a tally line.
std::uint64_t ok_count(const std::string& tally) {
  unsigned long long ok = 0;
  unsigned long long bad = 0;
  return std::sscanf(tally.c_str(), "ok=%llu bad=%llu", &ok, &bad) == 2 ? ok : 0;
}

class FileSystemMatrixTest : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(FileSystemMatrixTest, RunsAndReportsEveryCycle) {
  const FileSystemCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to make file systems";
  for (const char* program : c.programs) {
    if (!support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  if (c.kernel_type != nullptr && !support::kernel_knows(c.kernel_type)) {
    GTEST_SKIP() << "the kernel has no " << c.kernel_type << " driver";
  }
  Rig rig;
  const std::string dir = c.make(rig);
  ASSERT_FALSE(dir.empty()) << "cannot make the file system";
  const std::string json = rig.path("run.json");
  const std::string out = rig.path("out.log");
  const std::string err = rig.path("err.log");
  const std::uint64_t cycles = cycles_per_case();
  int status = -1;
  {
    support::StressProcess run({.args = {"-n", std::to_string(cycles), "-v", "--json=" + json},
                                .directory = dir,
                                .stdout_file = out,
                                .stderr_file = err});
    status = run.wait_exit().value_or(-1);
  }
  const std::vector<std::string> tallies = support::lines_of(support::read_text(out));
  const std::vector<std::string> failures = support::lines_of(support::read_text(err));
  std::ifstream document_file(json);
  const nlohmann::json document = nlohmann::json::parse(document_file, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "no whole document in " << json;

  EXPECT_EQ(document["platform"]["file_system"], c.reported);
  EXPECT_EQ(document["cycles"], cycles);
  EXPECT_EQ(tallies.size(), cycles);
  // Every failure is on standard error, one line each, and counted in the document; a run with
  // failures ends with one line more, which sums them up.
  const std::uint64_t counted = failures_counted(document, "");
  EXPECT_EQ(failures.size(), counted + (counted != 0 ? 1 : 0))
      << support::read_text(err).substr(0, 2000);
  const auto ok = document["ok"].get<std::uint64_t>();
  const auto bad = document["bad"].get<std::uint64_t>();
  EXPECT_EQ(ok + bad, cycles);
  if (!tallies.empty()) {
    EXPECT_EQ(tallies.back(), support::tally(ok, bad));
  }
  const std::vector<std::string> left = run_entries(dir);

  if (!c.nearly_full) {
    EXPECT_EQ(status, 0) << support::read_text(err).substr(0, 2000);
    EXPECT_EQ(ok, cycles);
    EXPECT_EQ(document["payload_failures"], 0);
    EXPECT_EQ(document["wipe_failures"], 0);
    // Nothing but the last re-create's empty file.
    EXPECT_EQ(left, std::vector<std::string>{"test.dat"});
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/test.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    return;
  }

  // With less room than the payload, every payload write falls short, and the run says so.
  EXPECT_EQ(status, 1);
  const std::string all = std::to_string(cycles);
  ASSERT_FALSE(failures.empty());
  EXPECT_TRUE(failures.back().starts_with("wipe_stress: " + all + " of " + all +
                                          " payload writes failed: No space left on device"))
      << failures.back();
  EXPECT_EQ(document["payload_failures"], cycles);
  EXPECT_EQ(failures_counted(document, "payload write"), cycles);
  EXPECT_EQ(left, std::vector<std::string>{"test.dat"});
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/test.dat").c_str(), &st), 0);
  if (c.overwrites_in_place) {
    // The shorter file is overwritten where it lies and deleted: every cycle ok.
    EXPECT_EQ(ok, cycles);
    EXPECT_EQ(document["wipe_failures"], 0);
    EXPECT_EQ(st.st_size, 0);
    return;
  }
  // Copy-on-write: a pass needs room of its own. A cycle whose wipe failed left its file, so
  // its re-create found the name taken; what is left is the last cycle's file, unwiped, unless
  // that cycle went through.
  EXPECT_EQ(document["wipe_failures"], bad);
  EXPECT_EQ(failures_counted(document, "re-create"), bad);
  ASSERT_FALSE(tallies.empty());
  const bool last_ok =
      ok_count(tallies.back()) > (tallies.size() < 2 ? 0 : ok_count(tallies[tallies.size() - 2]));
  if (!last_ok) {
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(st.st_size, 1'000'000);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemMatrixTest, ::testing::ValuesIn(kCases),
                         support::CaseName());

// ---- What a device holds, by its signature: images made by the file systems' own tools.

struct Signature {
  const char* name;
  std::vector<std::string> mkfs;  // empty: the image is left as holes
  const char* held;
};

std::ostream& operator<<(std::ostream& out, const Signature& s) {
  return out << s.name;
}

class DeviceSignatureTest : public ::testing::TestWithParam<Signature> {};

TEST_P(DeviceSignatureTest, NamesWhatTheImageHolds) {
  const Signature& s = GetParam();
  if (!s.mkfs.empty() && !support::have_program(s.mkfs.front())) {
    GTEST_SKIP() << s.mkfs.front() << " is not installed";
  }
  Rig rig;
  const std::string image =
      s.mkfs.empty() ? rig.path("holes.img") : rig.image("image.img", "64M", s.mkfs);
  if (s.mkfs.empty()) {
    ASSERT_EQ(run_command({"truncate", "-s", "1M", image}), 0);
  }
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(os::device_signature(image.c_str()), s.held);
}

INSTANTIATE_TEST_SUITE_P(Images, DeviceSignatureTest,
                         ::testing::Values(Signature{"ntfs", {"mkntfs", "-F", "-Q", "-q"}, "ntfs"},
                                           Signature{"exfat", {"mkfs.exfat"}, "exfat"},
                                           Signature{"fat32", {"mkfs.fat", "-F", "32"}, "vfat"},
                                           Signature{"fat16", {"mkfs.fat", "-F", "16"}, "vfat"},
                                           Signature{"ext4", {"mkfs.ext4", "-q", "-F"}, ""},
                                           Signature{"holes", {}, ""}),
                         support::CaseName());

TEST(DeviceSignatureTest, AMissingOrShortDeviceHoldsNothingKnown) {
  ScratchDir dir;
  EXPECT_EQ(os::device_signature(dir.file("missing").c_str()), "");
  std::ofstream(dir.file("short")) << "NTFS";
  EXPECT_EQ(os::device_signature(dir.file("short").c_str()), "");
}

// An ordinary user cannot read the device that ntfs-3g serves: plain fuseblk.
TEST(FuseblkNameTest, AnOrdinaryUserSeesPlainFuseblk) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to make the file system";
  for (const char* program : {"mkntfs", "ntfs-3g"}) {
    if (!support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  Rig rig;
  const std::string dir =
      rig.fuse_image("ntfs", {"mkntfs", "-F", "-Q", "-q"}, {"ntfs-3g", "-o", "no_detach"});
  ASSERT_FALSE(dir.empty());
  // The child tells through its status: 0 for plain "fuseblk".
  const int status = support::run_in_child(
      [&] { return os::file_system_type(dir.c_str()) == "fuseblk" ? 0 : 1; }, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(os::file_system_type(dir.c_str()), "fuseblk (ntfs)");
}

}  // namespace
