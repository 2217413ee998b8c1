// The file system's name that the JSON document carries: from the mount table, and where that
// does not show the directory (a chroot without /proc, a container), from the number statfs
// gives, by its usual name.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "case_name.h"
#include "platform/os.h"
#include "test_support.h"

namespace {

using support::ScratchDir;

struct Magic {
  const char* name;
  std::uint64_t magic;
  const char* type;  // empty: not known
};

class FileSystemNameTest : public ::testing::TestWithParam<Magic> {};

TEST_P(FileSystemNameTest, NamesTheNumberAsTheMountTableWould) {
  EXPECT_EQ(os::file_system_name(GetParam().magic), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, FileSystemNameTest,
    ::testing::Values(
        // ext2, ext3 and ext4 share their number: all three are named.
        Magic{"ext", 0xEF53, "ext2/ext3/ext4"}, Magic{"xfs", 0x58465342, "xfs"},
        Magic{"btrfs", 0x9123683E, "btrfs"}, Magic{"tmpfs", 0x01021994, "tmpfs"},
        Magic{"overlay", 0x794C7630, "overlay"}, Magic{"nfs", 0x6969, "nfs"},
        Magic{"cifs", 0xFF534D42, "cifs"}, Magic{"smb2", 0xFE534D42, "smb2"},
        Magic{"fuse", 0x65735546, "fuse"}, Magic{"zfs", 0x2FC12FC1, "zfs"},
        Magic{"f2fs", 0xF2F52010, "f2fs"}, Magic{"vfat", 0x4D44, "vfat"},
        Magic{"exfat", 0x2011BAB0, "exfat"}, Magic{"ntfs", 0x5346544E, "ntfs"},
        Magic{"ntfs3", 0x7366746E, "ntfs3"}, Magic{"ramfs", 0x858458F6, "ramfs"},
        Magic{"squashfs", 0x73717368, "squashfs"}, Magic{"nine_p", 0x01021997, "9p"},
        Magic{"unknown", 0x12345678, ""}, Magic{"none", 0, ""}),
    support::CaseName());

#if defined(__linux__)
// A tmpfs of our own, mounted for the test and let go whatever happens.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& path) : path_(path) {
    mounted_ = ::mkdir(path.c_str(), 0755) == 0 &&
               ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(FileSystemTypeTest, ARealTmpfsIsNamedFromTheMountTable) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
  ScratchDir scratch;
  const TmpfsMount tmpfs(scratch.file("tmpfs"));
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(os::file_system_type(scratch.file("tmpfs").c_str()), "tmpfs");
}

// Inside a chroot there is no /proc and so no mount table: the number names the type.
TEST(FileSystemTypeTest, AChrootWithoutAMountTableIsNamedFromItsNumber) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs and chroot";
  ScratchDir scratch;
  const std::string root = scratch.file("tmpfs");
  const TmpfsMount tmpfs(root);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The child says what it found through its exit status: 0 for "tmpfs".
  const int status = support::run_in_child(
      [&] {
        if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return 126;
        if (::access("/proc/self/mountinfo", F_OK) == 0) return 125;
        return os::file_system_type(".") == "tmpfs" ? 0 : 1;
      },
      false);
  EXPECT_EQ(status, 0) << "126: cannot chroot; 125: a mount table in the chroot; 1: not tmpfs";
}
#endif

}  // namespace
