// The routine on real files under Windows (run here under Wine), under the conditions Windows
// itself has. The other processes that hold files open are stood in for by handles of our
// own: sharing is checked per handle. What is the same everywhere is in wipe_portable_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "platform/file_ops.h"
#include "test_files.h"
#include "wipe/wipe.h"
#include "wipe_fixture.h"

namespace {

using support::name_exists;
using support::read_file;
using support::write_file;

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Held = std::unique_ptr<void, HandleCloser>;

// Another opener of `path`, as a scanner or indexer would be.
Held hold(const std::string& path, DWORD access, DWORD share) {
  HANDLE h = ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return Held(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

TEST_F(WipeTest, FileWithAnotherHardLinkIsNotOverwritten) {
  const std::string other = dir_.file("other");
  write_file(path_, 5000, kOld);
  ASSERT_TRUE(::CreateHardLinkA(other.c_str(), path_.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_EQ(read_file(path_), std::vector<unsigned char>(5000, kOld));
  EXPECT_EQ(read_file(other), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeTest, SymbolicLinkIsNeverFollowed) {
  const std::string target = dir_.file("target");
  write_file(target, 5000, kOld);
  // Windows asks for a privilege or developer mode; Wine 8 reports success and creates none.
  if (!::CreateSymbolicLinkA(path_.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !name_exists(path_)) {
    GTEST_SKIP() << "cannot create symbolic links here";
  }
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_TRUE(name_exists(path_));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 0);
  EXPECT_FALSE(name_exists(path_));
  EXPECT_EQ(read_file(target), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeTest, DirectoryIsLeftAlone) {
  ASSERT_TRUE(::CreateDirectoryA(path_.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 1);
  EXPECT_TRUE(name_exists(path_));
}

// ---- Files that exist but cannot be opened, overwritten or deleted: 1, and the file stays.

enum class After {
  kUntouched,  // not a byte written
  kZeroed,     // overwritten, then not deleted
  kKept,       // still there at its length; the content depends on who runs the test
};

struct Obstacle {
  const char* name;
  int wipe;
  // What stands in the way while the routine runs.
  Held (*prepare)(const std::string& path);
  After after;
};

Held make_read_only(const std::string& path) {
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return Held();
}

// A reader that shares reading only: no writing, no deleting.
Held hold_without_write_sharing(const std::string& path) {
  return hold(path, GENERIC_READ, FILE_SHARE_READ);
}

// An opener that shares reads and writes but not deletion: the file can be overwritten, not
// deleted.
Held hold_without_delete_sharing(const std::string& path) {
  return hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// No sharing at all: the file cannot even be read.
Held hold_exclusively(const std::string& path) {
  return hold(path, GENERIC_READ, 0);
}

class WipeObstacleTest : public WipeTest, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(WipeObstacleTest, ReportsAndKeepsTheFile) {
  const Obstacle& o = GetParam();
  write_file(path_, 3000, kOld);
  {
    const Held obstacle = o.prepare(path_);
    EXPECT_EQ(wipe_and_delete(path_.c_str(), o.wipe), 1);
  }
  ::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
  const std::vector<unsigned char> content = read_file(path_);
  EXPECT_EQ(content.size(), 3000u);
  if (o.after != After::kKept) {
    EXPECT_EQ(content, std::vector<unsigned char>(3000, o.after == After::kUntouched ? kOld : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, WipeObstacleTest,
    ::testing::Values(
        // Windows refuses to open it for writing. Wine run by root maps the attribute to
        // permission bits, which do not stop root, and only the deletion fails.
        Obstacle{"read_only_wipe", 1, make_read_only, After::kKept},
        Obstacle{"read_only_delete", 0, make_read_only, After::kUntouched},
        Obstacle{"held_without_write_sharing", 1, hold_without_write_sharing, After::kUntouched},
        Obstacle{"held_without_delete_sharing", 1, hold_without_delete_sharing, After::kZeroed},
        Obstacle{"held_without_delete_sharing_delete", 0, hold_without_delete_sharing,
                 After::kUntouched},
        Obstacle{"held_exclusively_delete", 0, hold_exclusively, After::kUntouched}),
    support::CaseName());

// ---- How a deletion releases a name that a scanner still holds open, sharing deletion as
// scanners and indexers do, in each of the three ways (--delete): checked against what the
// platform grants when asked directly, so that the cases hold on a Windows that grants POSIX
// semantics, on one that refuses them, and under Wine, which refuses them.

using file_ops::DeleteSemantics;

// The build of Windows under test; Wine reports the one its prefix names.
DWORD windows_build() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version == nullptr || get_version(&version) != 0) return 0;
  return version.dwMajorVersion == 10 ? version.dwBuildNumber : 0;
}

// Asks the platform itself, without the program's code: can a new file in `dir` be deleted
// with POSIX semantics (FileDispositionInfoEx, 21 in the Windows SDK's enumeration, with
// FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS)?
bool posix_semantics_granted(const support::ScratchDir& dir) {
  const std::string path = dir.file("direct-probe");
  HANDLE handle =
      ::CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << path << ": error " << ::GetLastError();
    return false;
  }
  DWORD flags = 0x1 | 0x2;
  const bool granted =
      ::SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags,
                                   sizeof flags) != 0;
  if (!granted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  }
  ::CloseHandle(handle);
  return granted;
}

// Whether a run with `semantics` asks for POSIX semantics at all: kPlatform only where
// DeleteFileW does, from Windows 10 1903 (build 18362) on.
bool asks_for_posix(DeleteSemantics semantics) {
  return semantics == DeleteSemantics::kPosix ||
         (semantics == DeleteSemantics::kPlatform && windows_build() >= 18362);
}

// The scratch directory as the working directory, where the program runs, for as long as the
// test lasts; the semantics back at the default afterwards.
class DeletionTest : public WipeTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::GetCurrentDirectoryA(sizeof before_, before_) != 0, true);
    ASSERT_TRUE(::SetCurrentDirectoryA(dir_.path().c_str()));
  }
  void TearDown() override {
    file_ops::set_delete_semantics(DeleteSemantics::kPlatform);
    ::SetCurrentDirectoryA(before_);
  }

  std::vector<std::string> names_here() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  char before_[MAX_PATH] = "";
};

enum class Deleter { kRoutine, kName };  // wipe_and_delete, or a cycle's create's remove_name

struct DeleteCase {
  const char* name;
  DeleteSemantics semantics;
  Deleter deleter;
};

class DeleteSemanticsTest : public DeletionTest,
                            public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteSemanticsTest, ReleasesAHeldNameAsTheReportSays) {
  const DeleteCase& c = GetParam();
  const bool granted = posix_semantics_granted(dir_);
  const bool asks = asks_for_posix(c.semantics);
  file_ops::set_delete_semantics(c.semantics);
  // Only a run that insists on POSIX semantics can be refused them; the probe leaves nothing.
  EXPECT_EQ(file_ops::delete_semantics_granted(),
            c.semantics != DeleteSemantics::kPosix || granted);
  EXPECT_EQ(names_here(), std::vector<std::string>{});

  write_file(path_, 3000, kOld);
  const Held scanner =
      hold(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(scanner);
  const bool deleted = c.deleter == Deleter::kRoutine
                           ? wipe_and_delete(path_.c_str(), 1) == 0
                           : file_ops::remove_name(path_.c_str()) == file_ops::Removal::kRemoved;
  const DWORD error = ::GetLastError();
  const file_ops::DeleteReport report = file_ops::delete_report();

  if (c.semantics == DeleteSemantics::kPosix && !granted) {
    // Refused, and never made the older way instead: the file stays, and the error says why.
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                error == ERROR_INVALID_FUNCTION)
        << error;
    EXPECT_TRUE(name_exists(path_));
    EXPECT_STREQ(report.semantics, "posix");
    EXPECT_EQ(report.fallbacks, 0u);
    return;
  }
  ASSERT_TRUE(deleted) << "error " << error;
  // With POSIX semantics the name is free at once; the older way keeps it pending until the
  // scanner lets go, and a re-create finds it taken, which -w counts as a blocked name.
  const bool released = asks && granted;
  bool taken = false;
  const UniqueFd again = file_ops::create_new(path_.c_str(), taken);
  EXPECT_EQ(static_cast<bool>(again), released) << "error " << ::GetLastError();
  EXPECT_EQ(taken, !released);
  EXPECT_STREQ(report.semantics, released ? "posix" : "classic");
  // A fallback is a deletion that asked for POSIX semantics and was refused them.
  EXPECT_EQ(report.fallbacks,
            c.semantics == DeleteSemantics::kPlatform && asks && !granted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, DeleteSemanticsTest,
    ::testing::Values(DeleteCase{"platform_wipe", DeleteSemantics::kPlatform, Deleter::kRoutine},
                      DeleteCase{"platform_name", DeleteSemantics::kPlatform, Deleter::kName},
                      DeleteCase{"classic_wipe", DeleteSemantics::kClassic, Deleter::kRoutine},
                      DeleteCase{"classic_name", DeleteSemantics::kClassic, Deleter::kName},
                      DeleteCase{"posix_wipe", DeleteSemantics::kPosix, Deleter::kRoutine},
                      DeleteCase{"posix_name", DeleteSemantics::kPosix, Deleter::kName}),
    support::CaseName());

// A read-only file is refused its deletion in every way, as DeleteFileW refuses it: no way
// asks Windows to ignore the attribute.
class ReadOnlyDeletionTest : public DeletionTest,
                             public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(ReadOnlyDeletionTest, KeepsTheFile) {
  file_ops::set_delete_semantics(GetParam().semantics);
  write_file(path_, 3000, kOld);
  make_read_only(path_);
  EXPECT_NE(file_ops::remove_name(path_.c_str()), file_ops::Removal::kRemoved);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 1);
  EXPECT_TRUE(name_exists(path_));
  ::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, ReadOnlyDeletionTest,
    ::testing::Values(DeleteCase{"platform", DeleteSemantics::kPlatform, Deleter::kName},
                      DeleteCase{"classic", DeleteSemantics::kClassic, Deleter::kName},
                      DeleteCase{"posix", DeleteSemantics::kPosix, Deleter::kName}),
    support::CaseName());

}  // namespace
