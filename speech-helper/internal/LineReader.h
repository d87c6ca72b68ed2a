#pragma once
// Reads a descriptor line by line: a line ends at a line feed, which is removed with a
// carriage return before it; a last line without a line feed still counts. A line longer
// than the limit is skipped up to its line feed and reported as too long, so one bad
// line can neither exhaust memory nor end the loop.

#include <cstddef>
#include <optional>
#include <string>

namespace QuorvalenSpeechHelper::internal {

class LineReader {
 public:
  struct Line {
    std::string text;
    bool tooLong = false;  // text is empty then
  };

  LineReader(int fd, std::size_t maxLineBytes) : fd_(fd), maxLineBytes_(maxLineBytes) {}

  // The next line; none at the end of input (or when reading fails).
  std::optional<Line> next();

 private:
  bool fill();

  int fd_;
  std::size_t maxLineBytes_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Everything left on the descriptor. Throws std::runtime_error when reading fails.
std::string readAll(int fd);

}  // namespace QuorvalenSpeechHelper::internal
