// The routine on real files, under real conditions that hold even for root.
#include "wipe/wipe.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "case_name.h"
#include "test_support.h"
#include "wipe_fixture.h"

namespace {

using support::name_exists;
using support::read_file;
using support::run_in_child;
using support::ScratchDir;
using support::write_file;

// ---- A name we cannot look at is not "already gone".

TEST_F(WipeTest, FileBehindUnsearchableDirectoryIsNotReportedGone) {
  const std::string locked = dir_.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  const std::string inside = locked + "/victim";
  write_file(inside, 100, kOld);
  // Nobody may search `locked`: the unprivileged child cannot tell what is in it.
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  const int result =
      run_in_child([&] { return wipe_and_delete(inside.c_str(), 1); }, /*unprivileged=*/true);
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_file(inside), std::vector<unsigned char>(100, kOld));
}

// Proving that a name is a file's only one reads its directory; a directory that may be
// searched and written but not read still lets its files be wiped.
TEST_F(WipeTest, FileInADirectoryThatCannotBeListedIsWiped) {
  const std::string sub = dir_.file("unlisted");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  const std::string inside = sub + "/victim";
  write_file(inside, 3000, kOld);
  ::chmod(inside.c_str(), 0666);
  ASSERT_EQ(::chmod(sub.c_str(), 0333), 0);
  const int result =
      run_in_child([&] { return wipe_and_delete(inside.c_str(), 1); }, /*unprivileged=*/true);
  ::chmod(sub.c_str(), 0777);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(name_exists(inside));
}

// A slash, "/." or "/.." after a file's name makes the lookup fail with ENOTDIR, as it does
// below a file used as a directory; there it means the file exists.
struct AfterAFile {
  const char* name;
  const char* suffix;
  int expected;
};

class WipeAfterAFileTest : public WipeTest, public ::testing::WithParamInterface<AfterAFile> {};

TEST_P(WipeAfterAFileTest, FileIsNotReportedGoneAndKept) {
  const AfterAFile& a = GetParam();
  write_file(path_, 100, kOld);
  for (const int wipe : {1, 0}) {
    EXPECT_EQ(wipe_and_delete((path_ + a.suffix).c_str(), wipe), a.expected) << "wipe=" << wipe;
  }
  EXPECT_EQ(read_file(path_), std::vector<unsigned char>(100, kOld));
}

INSTANTIATE_TEST_SUITE_P(Suffixes, WipeAfterAFileTest,
                         ::testing::Values(AfterAFile{"trailing_slash", "/", 1},
                                           AfterAFile{"dot", "/.", 1},
                                           AfterAFile{"dot_dot", "/..", 1},
                                           // Nothing can be below a file.
                                           AfterAFile{"name_below", "/x", 0}),
                         support::CaseName());

// ---- Files that exist but cannot be opened, overwritten or deleted: 1, and the file stays.

enum class After { kUntouched, kZeroed, kDeleted };

struct Obstacle {
  const char* name;
  int wipe;
  bool needs_root;  // inode flags can only be set by root
  // Prepares the obstacle around a file at `path` in `dir`; the call runs unprivileged.
  std::function<bool(const std::string& dir, const std::string& path)> prepare;
  int expected;
  After after;
};

class WipeObstacleTest : public WipeTest, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(WipeObstacleTest, ReportsAndKeepsTheFile) {
  const Obstacle& o = GetParam();
  if (o.needs_root && !support::running_as_root()) GTEST_SKIP() << "needs root";
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  ::chmod(sub.c_str(), 0777);
  const std::string path = sub + "/victim";
  write_file(path, 3000, kOld);
  ::chmod(path.c_str(), 0666);
  if (!o.prepare(sub, path)) GTEST_SKIP() << "the file system does not allow " << o.name;

  const int result =
      run_in_child([&] { return wipe_and_delete(path.c_str(), o.wipe); }, /*unprivileged=*/true);
  support::set_inode_flag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
  support::set_inode_flag(sub, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
  ::chmod(sub.c_str(), 0777);
  ::chmod(path.c_str(), 0666);

  EXPECT_EQ(result, o.expected);
  switch (o.after) {
    case After::kUntouched:
      EXPECT_EQ(read_file(path), std::vector<unsigned char>(3000, kOld));
      break;
    case After::kZeroed:
      EXPECT_EQ(read_file(path), std::vector<unsigned char>(3000, 0x00));
      break;
    case After::kDeleted:
      EXPECT_FALSE(name_exists(path));
      break;
  }
}

bool chmod_file(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, WipeObstacleTest,
    ::testing::Values(
        Obstacle{"unreadable_wipe", 1, false, [](auto&, auto& p) { return chmod_file(p, 0222); }, 1,
                 After::kUntouched},
        Obstacle{"unreadable_delete", 0, false, [](auto&, auto& p) { return chmod_file(p, 0222); },
                 1, After::kUntouched},
        Obstacle{"read_only_wipe", 1, false, [](auto&, auto& p) { return chmod_file(p, 0444); }, 1,
                 After::kUntouched},
        // Deleting alone needs no right to the file itself.
        Obstacle{"read_only_delete", 0, false, [](auto&, auto& p) { return chmod_file(p, 0444); },
                 0, After::kDeleted},
        Obstacle{"undeletable_wipe", 1, false, [](auto& d, auto&) { return chmod_file(d, 0555); },
                 1, After::kZeroed},
        Obstacle{"undeletable_delete", 0, false, [](auto& d, auto&) { return chmod_file(d, 0555); },
                 1, After::kUntouched},
        Obstacle{"immutable_file_wipe", 1, true,
                 [](auto&, auto& p) { return support::set_inode_flag(p, FS_IMMUTABLE_FL, true); },
                 1, After::kUntouched},
        Obstacle{"append_only_file_wipe", 1, true,
                 [](auto&, auto& p) { return support::set_inode_flag(p, FS_APPEND_FL, true); }, 1,
                 After::kUntouched},
        Obstacle{"immutable_directory_wipe", 1, true,
                 [](auto& d, auto&) { return support::set_inode_flag(d, FS_IMMUTABLE_FL, true); },
                 1, After::kZeroed}),
    support::CaseName());

// ---- Only a regular file with a single link is overwritten; nothing blocks.

struct Kind {
  const char* name;
  // Makes `path` into something that is not a sole regular file. `elsewhere` is a file with
  // content that must survive.
  std::function<bool(const std::string& path, const std::string& elsewhere)> make;
  int result_without_wipe;  // deleting the name alone
};

class WipeKindTest : public WipeTest,
                     public ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(WipeKindTest, NeverOverwritesAndNeverBlocks) {
  const auto& [kind, wipe] = GetParam();
  const std::string elsewhere = dir_.file("elsewhere");
  write_file(elsewhere, 2048, kOld);
  if (!kind.make(path_, elsewhere)) GTEST_SKIP() << "cannot make a " << kind.name << " here";

  // In a child with a bound: a routine that blocked on a FIFO would be killed, not hang.
  const int result = run_in_child([&] { return wipe_and_delete(path_.c_str(), wipe); },
                                  /*unprivileged=*/false);

  EXPECT_EQ(result, wipe ? 1 : kind.result_without_wipe);
  EXPECT_EQ(name_exists(path_), result != 0);
  EXPECT_EQ(read_file(elsewhere), std::vector<unsigned char>(2048, kOld));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WipeKindTest,
    ::testing::Combine(
        ::testing::Values(
            Kind{"symlink",
                 [](auto& p, auto& e) { return ::symlink(e.c_str(), p.c_str()) == 0; }, 0},
            Kind{"dangling_symlink",
                 [](auto& p, auto& e) {
                   return ::symlink((e + ".missing").c_str(), p.c_str()) == 0;
                 },
                 0},
            Kind{"hard_link", [](auto& p, auto& e) { return ::link(e.c_str(), p.c_str()) == 0; },
                 0},
            Kind{"directory", [](auto& p, auto&) { return ::mkdir(p.c_str(), 0755) == 0; }, 1},
            Kind{"fifo", [](auto& p, auto&) { return ::mkfifo(p.c_str(), 0666) == 0; }, 0},
            Kind{"socket",
                 [](auto& p, auto&) {
                   sockaddr_un addr{};
                   addr.sun_family = AF_UNIX;
                   if (p.size() >= sizeof addr.sun_path) return false;
                   p.copy(addr.sun_path, p.size());
                   const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                   const bool ok =
                       s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
                   if (s >= 0) ::close(s);
                   return ok;
                 },
                 0},
            Kind{"char_device",
                 [](auto& p, auto&) {
                   // The same device as /dev/null: harmless even if something did write to it.
                   return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                 },
                 0}),
        ::testing::Values(0, 1)),
    [](const auto& case_info) {
      return std::string(std::get<0>(case_info.param).name) +
             (std::get<1>(case_info.param) ? "_wipe" : "_delete");
    });

// ---- Write failures at the system-call level: the partly wiped file stays.

TEST_F(WipeTest, FailedWriteKeepsTheFile) {
  write_file(path_, 64 * 1024, kOld);
  const int result = run_in_child(
      [&] {
        // Past the file size limit every write fails with EFBIG, even for root.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
        return wipe_and_delete(path_.c_str(), 1);
      },
      /*unprivileged=*/false);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_file(path_).size(), 64u * 1024);
}

// ---- file_length

struct PipeDeleter {
  void operator()(std::FILE* f) const { ::pclose(f); }
};

TEST_F(WipeTest, FileLengthOfAPipeIsAnError) {
  std::unique_ptr<std::FILE, PipeDeleter> pipe(::popen("true", "r"));
  ASSERT_TRUE(pipe);
  EXPECT_EQ(file_length(pipe.get()), -1);
}

}  // namespace
