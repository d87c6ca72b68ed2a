#pragma once
// A file descriptor for code under test to write lines to (an unlinked temporary file),
// and the complete lines written so far.
//
//   voxl::testing::LineFile out;
//   JsonEmitter emitter(out.fd());
//   emitter.error("x");
//   EXPECT_EQ(out.lines().at(0), R"({"type":"error","message":"x"})");

#include <string>
#include <vector>

namespace voxl::testing {

class LineFile {
 public:
  LineFile();
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  int fd() const { return fd_; }
  std::string text() const;
  // Complete lines (without their line feeds); a trailing partial line is left out.
  std::vector<std::string> lines() const;

 private:
  int fd_ = -1;
};

}  // namespace voxl::testing
