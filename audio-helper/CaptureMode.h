#pragma once
// The capture mode chosen on the command line.
//
//   auto mode = captureModeFromRaw("mixed");   // CaptureMode::mixed; "Mixed" gives nothing
//   if (mode && needsMicrophone(*mode)) ...

#include <optional>
#include <string_view>

namespace audiohelper {

enum class CaptureMode { microphone, system, mixed };

// Only the exact raw values "microphone", "system" and "mixed" make a mode.
std::optional<CaptureMode> captureModeFromRaw(std::string_view raw);
std::string_view rawValue(CaptureMode mode);
bool needsMicrophone(CaptureMode mode);
bool needsSystem(CaptureMode mode);

}  // namespace audiohelper
