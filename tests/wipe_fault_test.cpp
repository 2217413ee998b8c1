// The routine watched and broken at its library-call boundary: what the file holds at each
// sync, how the passes are cut into chunks, what happens when any call fails, and what a
// neighbour can slip in between the look at the name and the open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_name.h"
#include "fault_injection.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "wipe/wipe.h"

namespace {

using support::operator<<;  // prints a case as its name

using fault::Call;
using support::name_exists;
using support::read_file;
using support::ScratchDir;
using support::write_file;

constexpr unsigned char kOld = 0xA5;

// What the file held, as the kernel sees it, at the moment of a sync.
struct Snapshot {
  std::size_t size = 0;
  bool uniform = false;
  unsigned char value = 0;
};

Snapshot snapshot(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  Snapshot s{bytes.size(), true, bytes.empty() ? static_cast<unsigned char>(0) : bytes[0]};
  s.uniform =
      std::all_of(bytes.begin(), bytes.end(), [&](unsigned char b) { return b == s.value; });
  return s;
}

class WipeFaultTest : public ::testing::Test {
 protected:
  void TearDown() override { fault::disarm(); }
  ScratchDir dir_;
  std::string path_ = dir_.file("victim");
};

// ---- Two passes, each whole on storage before the next step.

class WipePassTest : public WipeFaultTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WipePassTest, EachPassCoversTheFileAndIsSyncedBeforeTheNextStep) {
  const std::size_t length = GetParam();
  write_file(path_, length, kOld);
  std::vector<Snapshot> at_sync;
  fault::arm(Call::kMalloc, 0, [&](int fd) { at_sync.push_back(snapshot(fd)); });
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 0);
  fault::disarm();
  EXPECT_FALSE(name_exists(path_));

  ASSERT_EQ(at_sync.size(), 2u);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "0xFF pass" : "0x00 pass");
    EXPECT_EQ(at_sync[pass].size, length);
    EXPECT_TRUE(at_sync[pass].uniform);
    if (length > 0) {
      EXPECT_EQ(at_sync[pass].value, pass == 0 ? 0xFF : 0x00);
    }
  }

  // The calls, in order: chunks, flush, sync; rewind; chunks, flush, sync; close; unlink.
  std::vector<Call> calls;
  std::vector<std::vector<std::size_t>> chunks(1);
  for (const fault::Event& e : fault::events()) {
    if (e.call == Call::kFwrite) {
      chunks.back().push_back(e.size);
      continue;
    }
    if (e.call == Call::kFseeko) chunks.emplace_back();
    if (e.call != Call::kMalloc && e.call != Call::kFstat && e.call != Call::kStatx) {
      calls.push_back(e.call);
    }
  }
  EXPECT_EQ(calls, (std::vector<Call>{Call::kFflush, Call::kFdatasync, Call::kFseeko, Call::kFflush,
                                      Call::kFdatasync, Call::kFclose, Call::kUnlink}));
  std::vector<std::size_t> expected_chunks;
  for (std::size_t offset = 0; offset < length; offset += 1024) {
    expected_chunks.push_back(std::min<std::size_t>(1024, length - offset));
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], expected_chunks);
  EXPECT_EQ(chunks[1], expected_chunks);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WipePassTest,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 1'000'000));

// ---- Any failure along the way: result 1 and the file stays, at its length.

struct Failure {
  const char* name;
  Call call;
  int nth;
  bool untouched;  // failed before a byte could be written
};

class WipeFailureTest : public WipeFaultTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(WipeFailureTest, KeepsTheFileAndReportsIt) {
  const Failure& f = GetParam();
  constexpr std::size_t kLength = 5000;  // five chunks a pass
  write_file(path_, kLength, kOld);
  const std::size_t fds_before = support::count_open_fds();

  fault::arm(f.call, f.nth);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  fault::disarm();

  EXPECT_EQ(support::count_open_fds(), fds_before);
  const std::vector<unsigned char> content = read_file(path_);
  EXPECT_EQ(content.size(), kLength);
  if (f.untouched) {
    EXPECT_EQ(content, std::vector<unsigned char>(kLength, kOld));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, WipeFailureTest,
                         ::testing::Values(Failure{"stream_buffer_allocation", Call::kMalloc, 1,
                                                   true},
                                           Failure{"block_allocation", Call::kMalloc, 2, true},
                                           // The look at the name, then at the open file.
                                           Failure{"look", Call::kStatx, 1, true},
                                           Failure{"length", Call::kStatx, 2, true},
                                           Failure{"first_pass_write", Call::kFwrite, 3, false},
                                           Failure{"first_pass_flush", Call::kFflush, 1, false},
                                           Failure{"first_pass_sync", Call::kFdatasync, 1, false},
                                           Failure{"rewind", Call::kFseeko, 1, false},
                                           Failure{"second_pass_write", Call::kFwrite, 7, false},
                                           Failure{"second_pass_flush", Call::kFflush, 2, false},
                                           Failure{"second_pass_sync", Call::kFdatasync, 2, false},
                                           // After both passes: the length is checked again
                                           // (the first fstat is of the directory).
                                           Failure{"final_check", Call::kFstat, 2, false},
                                           Failure{"close", Call::kFclose, 1, false},
                                           Failure{"unlink", Call::kUnlink, 1, false}),
                         support::CaseName());

// ---- Another process appends through its own descriptor while the wipe runs: the appended
// bytes were never overwritten, so the wipe must not report success or delete the file.

TEST_F(WipeFaultTest, BytesAppendedDuringTheWipeKeepTheFileAndFailIt) {
  constexpr std::size_t kLength = 300'000;
  constexpr std::size_t kAppended = 100'000;
  write_file(path_, kLength, kOld);
  bool appended = false;
  fault::arm(Call::kMalloc, 0, [&](int) {
    if (appended) return;
    appended = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::vector<unsigned char> bytes(kAppended, kOld);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  });
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  fault::disarm();
  ASSERT_TRUE(appended);
  const std::vector<unsigned char> content = read_file(path_);
  ASSERT_EQ(content.size(), kLength + kAppended);
  EXPECT_EQ(content.back(), kOld) << "the appended bytes were never overwritten";
}

// ---- A FIFO or device renamed onto the name between the routine's look and its open is never
// opened: opening a device can act on it (a tape rewinds, a serial line raises its lines).

struct Planted {
  const char* name;
  bool needs_root;  // only root makes device nodes
  bool (*make)(const std::string& path);
};

class PlantedNodeTest : public WipeFaultTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedNodeTest, IsNeverOpened) {
  const Planted& p = GetParam();
  if (p.needs_root && !support::running_as_root()) GTEST_SKIP() << "needs root";
  write_file(path_, 3000, kOld);
  const std::string planted = dir_.file("planted");
  if (!p.make(planted)) GTEST_SKIP() << "cannot make a " << p.name << " here";
  // Any open of the node, however brief, shows up here.
  const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(opens);
  ASSERT_GE(::inotify_add_watch(opens.get(), planted.c_str(), IN_OPEN), 0);

  bool renamed = false;
  fault::after_look = [&] { renamed = ::rename(planted.c_str(), path_.c_str()) == 0; };
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  fault::disarm();
  ASSERT_TRUE(renamed);

  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_LT(::read(opens.get(), events, sizeof events), 0) << "the " << p.name << " was opened";
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode)) << "the neighbour's node is still under the name";
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PlantedNodeTest,
    ::testing::Values(Planted{"fifo", false,
                              [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
                      // The same device as /dev/null: harmless even if it were opened.
                      Planted{"char_device", true,
                              [](const std::string& p) {
                                return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                              }}),
    support::CaseName());

}  // namespace
