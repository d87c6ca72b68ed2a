#pragma once
// The JSON-lines write core shared by the helper programs: one compact JSON object per
// line, each line written with a single write(2), lines from many threads strictly one
// after another. A program wraps it with its own event operations.
//
//   platform::concurrency::JsonLineEmitter emitter("quorvalen.audiohelper.emit");
//   emitter.emit({{"type", "ready"}, {"sample_rate", 16000}});

#include <unistd.h>

#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::concurrency {

class JsonLineEmitter {
 public:
  explicit JsonLineEmitter(std::string label, int fd = STDOUT_FILENO);

  // Keys keep their order (an ordered_json), or sort (a plain json, converted).
  // Writes `object` and a line feed; returns once the line is written. Anything that
  // is not a JSON object, or cannot be serialised (invalid UTF-8, a non-finite
  // number), is dropped without a word.
  void emit(const nlohmann::ordered_json& object);

  // The line emit() would write, without its line feed; empty when it would drop it.
  // Compact, keys as given, forward slashes escaped as "\/".
  static std::string serialize(const nlohmann::ordered_json& object);

  const std::string& label() const { return label_; }

 private:
  std::string label_;
  int fd_;
  std::mutex mutex_;  // serialises writes to fd_
};

// Writes all of `bytes` to `fd`, retrying on interruption and short writes. Returns
// false when the descriptor fails.
bool writeFully(int fd, const std::string& bytes);

}  // namespace platform::concurrency
