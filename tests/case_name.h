// Names each case of a parameterised test after its `name` field, so that a table's rows show
// up in the test list as the words the table gives them.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace support {

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace support
