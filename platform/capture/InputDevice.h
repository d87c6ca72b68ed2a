#pragma once
// One audio input device as the capture layer lists it.
//
//   for (const auto& device : backend->listInputDevices())
//     if (device.isDefault) use(device.id);

#include <string>

namespace platform::capture {

struct InputDevice {
  std::string id;     // stable unique ID (the server's source name)
  std::string label;  // human-readable name
  bool isDefault = false;

  bool operator==(const InputDevice&) const = default;
};

}  // namespace platform::capture
