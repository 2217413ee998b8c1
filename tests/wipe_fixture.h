// The fixture for the routine's tests on every platform: a scratch directory and a path in it.
// On Linux every test also checks that the routine gave back every descriptor it opened.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "test_files.h"

class WipeTest : public ::testing::Test {
 protected:
#if defined(__linux__)
  void SetUp() override {
    fds_before_ = support::count_open_fds();
  }
  void TearDown() override {
    EXPECT_EQ(support::count_open_fds(), fds_before_);
  }
#endif

  support::ScratchDir dir_;
  std::string path_ = dir_.file("victim");

#if defined(__linux__)
 private:
  std::size_t fds_before_ = 0;
#endif
};

// Content that must not survive a wipe.
inline constexpr unsigned char kOld = 0xA5;
