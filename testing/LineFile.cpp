/*
 * Gives code under test a writable descriptor backed by an unlinked temporary file, and reads back
 * what it wrote. Reads use pread from offset 0, so they never move the descriptor's file offset
 * that the writers rely on.
 */
#include "testing/LineFile.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace voxl::testing {

LineFile::LineFile() {
  char name[] = "/tmp/voxl-lines-XXXXXX";
  fd_ = mkstemp(name);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  // The name is removed right away. The file lives only as long as fd_ stays open and disappears
  // when the destructor closes it.
  unlink(name);
}

LineFile::~LineFile() { close(fd_); }

std::string LineFile::text() const {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    // The loop stops at end of file (0) or on a read error (−1).
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> LineFile::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  size_t start = 0;
  // Empty lines are kept. For example, "a\n\nb" yields {"a", ""}, because the trailing "b" has no
  // line feed.
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(all.substr(start, end - start));
  }
  return out;
}

}  // namespace voxl::testing
