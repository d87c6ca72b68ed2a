/*
 * Converts between capture modes and their command-line text by exact, case-sensitive comparison,
 * and tells which audio streams each mode needs.
 */
#include "audio-helper/CaptureMode.h"

namespace audiohelper {

std::optional<CaptureMode> captureModeFromRaw(std::string_view raw) {
  if (raw == "microphone") return CaptureMode::microphone;
  if (raw == "system") return CaptureMode::system;
  if (raw == "mixed") return CaptureMode::mixed;
  return std::nullopt;
}

std::string_view rawValue(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::microphone: return "microphone";
    case CaptureMode::system: return "system";
    case CaptureMode::mixed: return "mixed";
  }
  // Reached only for a value outside the three enumerators, which then renders as the microphone
  // text.
  return "microphone";
}

// Mixed needs both streams; each of the other modes needs exactly one.
bool needsMicrophone(CaptureMode mode) { return mode == CaptureMode::microphone || mode == CaptureMode::mixed; }
bool needsSystem(CaptureMode mode) { return mode == CaptureMode::system || mode == CaptureMode::mixed; }

}  // namespace audiohelper
