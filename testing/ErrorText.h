#pragma once
// The message or the kind of what a call throws, for tests that compare error texts or
// error kinds.
//
//   EXPECT_EQ(voxl::testing::errorText([&] { load(folder); }), "Invalid vocabulary file");
//   EXPECT_EQ(voxl::testing::thrownKind<VoiceError>([&] { voice.speak(""); }), VoiceError::Kind::emptyText);

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>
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

// The kind() of the E that f() throws, its what() stored in *message when given. When
// f() returns, the test fails and the kind is the enumeration's zero value; anything else
// f() throws passes through.
template <typename E, typename F>
auto thrownKind(F&& f, std::string* message = nullptr)
    -> std::remove_cvref_t<decltype(std::declval<const E&>().kind())> {
  try {
    std::forward<F>(f)();
  } catch (const E& error) {
    if (message) *message = error.what();
    return error.kind();
  }
  ADD_FAILURE() << "no error of the expected type";
  return {};
}

}  // namespace voxl::testing
