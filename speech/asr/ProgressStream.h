#pragma once
// The reading end of one progress session: fractions from 0 to 1 in the order they were
// reported, then a normal end or the session's error. Values are buffered without limit
// until read. Copies read the same stream; one reader at a time is assumed.
//
//   ProgressStream stream = emitter.ensureSession();
//   while (auto fraction = stream.next()) show(*fraction);   // throws the session's error

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace VoxLattice {

class ProgressStream {
 public:
  // A new, open stream.
  ProgressStream();

  // The next value, waiting for one; absent once the stream has ended normally. A stream
  // that ended with an error throws it once, after its values, and is then absent.
  std::optional<double> next() const;
  // The next value when one is buffered now; never waits, never throws.
  std::optional<double> tryNext() const;
  // Whether the stream has ended and every value has been read.
  bool isFinished() const;

  // The producer's side, used by ProgressEmitter.
  void yield(double value) const;
  void finish(std::exception_ptr error = nullptr) const;

  bool isSameStream(const ProgressStream& other) const { return channel_ == other.channel_; }

 private:
  struct Channel {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<double> values;
    bool ended = false;
    std::exception_ptr error;
  };
  std::shared_ptr<Channel> channel_;
};

}  // namespace VoxLattice
