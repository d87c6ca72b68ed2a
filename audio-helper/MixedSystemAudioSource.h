#pragma once
// The system-audio side of a capture: what the mixed capture needs of its far-end
// source.
//
//   source->start();   // throws on failure
//   source->stop();    // never fails, idempotent

namespace audiohelper {

class MixedSystemAudioSource {
 public:
  virtual ~MixedSystemAudioSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace audiohelper
