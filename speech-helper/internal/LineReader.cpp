/*
 * Reads lines from a descriptor through one growing buffer. next() searches for a line feed from
 * where its last search stopped, and calls fill() for another 64 KiB chunk when none is found.
 * start_ marks the first unread byte. fill() erases consumed bytes before reading, which shifts
 * offsets into the buffer. ended_ stops any further reads after end of input or an error.
 */
#include "speech-helper/internal/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace QuorvalenSpeechHelper::internal {
namespace {

constexpr std::size_t kReadBytes = 1 << 16;

}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  // The buffer is grown by a full chunk for read() to write into, then cut back to the bytes
  // actually read.
  buffer_.resize(old + kReadBytes);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old, kReadBytes);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
  // An error and end of input both end the reader; later calls return false without reading.
  if (n <= 0) ended_ = true;
  return n > 0;
}

std::optional<LineReader::Line> LineReader::next() {
  bool tooLong = false;
  std::size_t searchFrom = start_;
  for (;;) {
    const std::size_t feed = buffer_.find('\n', searchFrom);
    if (feed != std::string::npos) {
      Line line;
      // A line of exactly maxLineBytes_ is accepted; one more byte makes it too long.
      line.tooLong = tooLong || feed - start_ > maxLineBytes_;
      if (!line.tooLong) {
        std::size_t end = feed;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        line.text = buffer_.substr(start_, end - start_);
      }
      start_ = feed + 1;
      return line;
    }
    // Clearing the buffer here bounds memory to about the limit plus one chunk while the rest of
    // the long line is read and discarded.
    if (buffer_.size() - start_ > maxLineBytes_) {
      // Drop what we have of the over-long line and keep looking for its end.
      tooLong = true;
      buffer_.clear();
      start_ = 0;
    }
    // Only the bytes about to be read need searching, since the ones already held contain no line
    // feed.
    searchFrom = buffer_.size();
    const std::size_t before = start_;
    if (!fill()) {
      // At end of input with nothing left, there is no line. A too-long line without a final feed
      // is still reported once.
      if (buffer_.size() == start_ && !tooLong) return std::nullopt;
      Line line;
      line.tooLong = tooLong;
      if (!tooLong) {
        std::size_t end = buffer_.size();
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        line.text = buffer_.substr(start_, end - start_);
      }
      buffer_.clear();
      start_ = 0;
      return line;
    }
    // fill() moved the unread bytes to the front.
    searchFrom -= before;
  }
}

std::string readAll(int fd) {
  std::string bytes;
  // The 64 KiB chunk sits on the stack; only the bytes read are appended to the result.
  char chunk[kReadBytes];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Reading standard input failed: ") + std::strerror(errno));
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace QuorvalenSpeechHelper::internal
