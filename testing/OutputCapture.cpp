/*
 * Redirects a descriptor onto an unlinked temporary file and restores a saved duplicate when the
 * object is destroyed.
 */
#include "testing/OutputCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace voxl::testing {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  char name[] = "/tmp/voxl-capture-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  // Flushing first sends stdio's buffered output to the old target, not into the capture.
  std::fflush(nullptr);
  saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  dup2(file_, fd_);
}

OutputCapture::~OutputCapture() {
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
}

std::string OutputCapture::text() const {
  std::fflush(nullptr);
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset shared with fd_ unchanged, so later writes still append.
    const ssize_t n = pread(file_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace voxl::testing
