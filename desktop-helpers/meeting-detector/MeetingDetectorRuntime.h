#pragma once
// The program around the detector: writes `ready`, then polls until stopped.
//
//   MeetingDetectorRuntime runtime;
//   runtime.start();   // "ready" is the first line, then polling begins
//   ...
//   runtime.stop();

#include <memory>
#include <optional>

#include "desktop-helpers/meeting-detector/JsonEmitter.h"
#include "desktop-helpers/meeting-detector/MeetingDetectorService.h"

namespace QuorvalenMeetingDetector {

class MeetingDetectorRuntime {
 public:
  MeetingDetectorRuntime();
  void start();
  void stop();

  JsonEmitter emitter;

 private:
  std::unique_ptr<MeetingDetectorService> detector_;
};

}  // namespace QuorvalenMeetingDetector
