/*
 * Creates the service over the shared emitter and writes ready before polling begins, so ready is
 * the first line; stop before start does nothing.
 */
#include "desktop-helpers/meeting-detector/MeetingDetectorRuntime.h"

namespace QuorvalenMeetingDetector {

MeetingDetectorRuntime::MeetingDetectorRuntime() = default;

void MeetingDetectorRuntime::start() {
  detector_ = std::make_unique<MeetingDetectorService>(emitter);
  emitter.ready();
  detector_->start();
}

void MeetingDetectorRuntime::stop() {
  if (detector_) detector_->stop();
}

}  // namespace QuorvalenMeetingDetector
