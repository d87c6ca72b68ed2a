#pragma once
// Synthetic key strokes through the XTest extension, as if typed on the keyboard:
// they go to the window that has the input focus.
//
//   platform::desktop::SyntheticKeys keys(*display);
//   keys.stroke({"Control_L"}, "c");   // copy

#include <string>
#include <vector>

#include "platform/desktop/DisplayConnection.h"

namespace platform::desktop {

class SyntheticKeys {
 public:
  explicit SyntheticKeys(DisplayConnection& display) : display_(display) {}

  bool available();
  // Presses the modifiers in order and the key, waits 10 ms, then releases the key and
  // the modifiers in reverse order. Key names are X keysym names ("Control_L",
  // "Shift_L", "c", "v", "Insert"). Sends nothing and returns false when the
  // extension is missing or a name has no key on the keyboard.
  bool stroke(const std::vector<std::string>& modifiers, const std::string& key);

 private:
  DisplayConnection& display_;
};

}  // namespace platform::desktop
