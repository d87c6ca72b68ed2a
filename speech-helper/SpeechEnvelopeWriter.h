#pragma once
// The one writer of serve mode's standard output: each envelope becomes one compact JSON
// line, written whole under one lock, so lines of the serve loop, the heartbeat and the
// warm-up progress never interleave.
//
//   SpeechEnvelopeWriter writer;                 // standard output
//   writer.write(SpeechEnvelope::heartbeat(0));  // true: the line was written

#include <unistd.h>

#include <mutex>
#include <string>

#include "speech-helper/SpeechEnvelope.h"

namespace QuorvalenSpeechHelper {

class SpeechEnvelopeWriter {
 public:
  explicit SpeechEnvelopeWriter(int fd = STDOUT_FILENO) : fd_(fd) {}

  // Writes the envelope and a line feed. Returns false, writing nothing, when the
  // envelope cannot be encoded (a non-finite number, text that is not UTF-8); the caller
  // decides what the front end is told instead.
  bool write(const SpeechEnvelope& envelope);

  // The line write() would put out, without its line feed; empty when not encodable.
  static std::string encode(const SpeechEnvelope& envelope);

 private:
  int fd_;
  std::mutex lock_;  // held for the whole of one write, so each line goes out whole
};

}  // namespace QuorvalenSpeechHelper
