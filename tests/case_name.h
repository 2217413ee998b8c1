// Names each case of a parameterised test after its `name` field, so that a table's rows show
// up in the test list as the words the table gives them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace support {

// Prints a case as its name wherever GoogleTest shows a parameter: "GetParam() = ..." in a
// failure and in CTest's names for the cases, which would otherwise hold the case's raw bytes
// (pointers among them, so a name that changed from one build to the next). GoogleTest finds it
// by argument-dependent lookup only: a file whose cases live in a namespace of its own brings
// it in there with `using support::operator<<;`.
template <typename Case>
requires requires(const Case& c) {
  std::string_view(c.name);
}
std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

namespace case_name_detail {
// Hides every operator<< of the enclosing namespaces from ordinary lookup, as GoogleTest's
// printer does, so that the check below sees what GoogleTest sees.
struct Hidden {};
void operator<<(Hidden, Hidden) = delete;
template <typename Case>
concept PrintedByName = requires(std::ostream& out, const Case& c) {
  out << c;
};
}  // namespace case_name_detail

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    static_assert(
        case_name_detail::PrintedByName<Case>,
        "bring support::operator<< into the case's namespace: using support::operator<<;");
    return info.param.name;
  }
};

}  // namespace support
