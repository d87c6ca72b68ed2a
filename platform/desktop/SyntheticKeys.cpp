#include "platform/desktop/SyntheticKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace platform::desktop {

bool SyntheticKeys::available() {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(static_cast<Display*>(display_.native()), &eventBase, &errorBase, &major, &minor) != 0;
}

bool SyntheticKeys::stroke(const std::vector<std::string>& modifiers, const std::string& key) {
  if (!available()) return false;
  auto* display = static_cast<Display*>(display_.native());
  std::vector<KeyCode> codes;
  for (const auto& name : modifiers) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
  const KeyCode keyCode = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
  // A stroke with a modifier missing would type something else: send nothing.
  if (keyCode == 0) return false;
  for (KeyCode code : codes) {
    if (code == 0) return false;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, keyCode, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  XTestFakeKeyEvent(display, keyCode, False, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  return true;
}

}  // namespace platform::desktop
