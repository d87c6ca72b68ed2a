#pragma once
// Who a process is: its executable, its application id (from the desktop's launch
// scope, e.g. "app-gnome-org.gnome.Terminal-1234.scope" or a Flatpak scope) and the
// name its desktop entry gives it in the user's language.
//
//   if (auto who = platform::desktop::ProcessIdentity::of(pid)) use(who->executable);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct ProcessIdentity {
  std::int32_t processId = 0;
  std::string executable;                    // base name of the binary; empty when unreadable
  std::optional<std::string> applicationId;  // e.g. "org.mozilla.firefox"
  std::optional<std::string> displayName;    // the desktop entry's Name, localized

  // None when no such process runs.
  static std::optional<ProcessIdentity> of(std::int32_t processId);
  static bool isRunning(std::int32_t processId);

  // The application id in a control-group path's last unit, if it names one.
  static std::optional<std::string> applicationIdFromCgroup(const std::string& cgroupLine);
  // The localized Name of "<applicationId>.desktop" in the XDG data folders.
  static std::optional<std::string> desktopEntryName(const std::string& applicationId);
  static std::optional<std::string> desktopEntryName(const std::filesystem::path& desktopFile,
                                                     const std::string& locale);
};

}  // namespace platform::desktop
