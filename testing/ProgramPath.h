#pragma once
// Where the end-to-end tests find the built programs (<build>/bin).
//
//   ChildProcess helper({voxl::testing::programPath("quorvalen-speech-helper")});

#include <string>

namespace voxl::testing {

// VOXL_PROGRAM_DIR is defined for every test program (voxl_test in cmake/Voxl.cmake).
inline std::string programPath(const std::string& name) { return std::string(VOXL_PROGRAM_DIR) + "/" + name; }

}  // namespace voxl::testing
