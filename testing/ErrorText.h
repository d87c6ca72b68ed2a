#pragma once
// The message of what a call throws, for tests that compare error texts.
//
//   EXPECT_EQ(voxl::testing::errorText([&] { load(folder); }), "Invalid vocabulary file");

#include <exception>
#include <string>
#include <utility>

namespace voxl::testing {

// What f() throws (a std::exception's what()), or "no error" when it returns.
template <typename F>
std::string errorText(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace voxl::testing
