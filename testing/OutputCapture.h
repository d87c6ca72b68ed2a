#pragma once
// Redirects a file descriptor (standard error by default) into a temporary file for
// the object's lifetime, so a test can read what was written to it.
//
//   voxl::testing::OutputCapture capture(STDERR_FILENO);
//   logger.warning("x");
//   EXPECT_NE(capture.text().find("[WARN]"), std::string::npos);

#include <string>

namespace voxl::testing {

class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace voxl::testing
