// write_all against an output that takes nothing and reports no error: a write that returns
// 0. No real device does that on demand, so write itself is wrapped (the test program is
// linked with --wrap=write): while armed, it returns 0 a number of times and then fails with
// a reason of its own, so that a write_all that kept asking would be caught, not hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "case_name.h"
#include "platform/file_ops.h"
#include "test_support.h"

namespace {

struct Seam {
  bool armed = false;
  std::size_t take_first = 0;  // bytes the first call takes before every later one takes none
  int zeros_left = 0;          // calls that return 0 before the output fails with EDOM
  int calls = 0;
};
Seam seam;

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* data, std::size_t size);

ssize_t __wrap_write(int fd, const void* data, std::size_t size) {
  if (!seam.armed) return __real_write(fd, data, size);
  if (seam.calls++ == 0 && seam.take_first > 0) {
    return __real_write(fd, data, std::min(size, seam.take_first));
  }
  if (seam.zeros_left-- > 0) return 0;
  errno = EDOM;
  return -1;
}
}

namespace {

struct ZeroCase {
  const char* name;
  std::size_t take_first;
};

class WriteAllZeroTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(WriteAllZeroTest, FailsWithEioAtTheFirstWriteThatTakesNothing) {
  const ZeroCase& c = GetParam();
  support::ScratchDir dir;
  const std::string path = dir.file("out");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  const std::string text = "ok=1 bad=0\n";
  seam = Seam{.armed = true, .take_first = c.take_first, .zeros_left = 1000};
  std::size_t written = 99;
  errno = 0;
  const bool wrote = file_ops::write_all(fd.get(), text.data(), text.size(), written);
  const int error = errno;
  const int calls = seam.calls;
  seam.armed = false;
  EXPECT_FALSE(wrote);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(written, c.take_first);
  // The write that took nothing was asked once, not again.
  EXPECT_EQ(calls, c.take_first > 0 ? 2 : 1);
  EXPECT_EQ(support::read_text(path), text.substr(0, c.take_first));
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteAllZeroTest,
                         ::testing::Values(ZeroCase{"at_once", 0}, ZeroCase{"after_a_part", 4}),
                         support::CaseName());

}  // namespace
