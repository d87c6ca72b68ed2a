#include "platform/desktop/ProcessIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/TempDir.h"

namespace platform::desktop {
namespace {

TEST(ProcessIdentity, findsTheApplicationIdInTheLaunchScope) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-4242.scope",
       "org.gnome.Terminal"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-123.scope", "us.zoom.Zoom"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox\\x2desr-99.scope", "firefox-esr"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.konsole@3b2c.service",
       "org.kde.konsole"},
      {"0::/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"0::/system.slice/cron.service", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProcessIdentity::applicationIdFromCgroup(c.line), c.expected);
  }
}

TEST(ProcessIdentity, readsTheDesktopEntrysNameInTheUsersLanguage) {
  voxl::testing::TempDir dir;
  const auto file = dir.path() / "org.example.Notes.desktop";
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Notes\nName[de]=Notizen\nName[de_AT]=Notizerl\n"
                         "[Desktop Action new]\nName=New Note\n";
  EXPECT_EQ(ProcessIdentity::desktopEntryName(file, "de_AT.UTF-8"), "Notizerl");
  EXPECT_EQ(ProcessIdentity::desktopEntryName(file, "de_DE.UTF-8"), "Notizen");
  EXPECT_EQ(ProcessIdentity::desktopEntryName(file, "fr_FR.UTF-8"), "Notes");
  EXPECT_EQ(ProcessIdentity::desktopEntryName(dir.path() / "missing.desktop", "C"), std::nullopt);
}

TEST(ProcessIdentity, describesRunningProcessesOnly) {
  const auto self = ProcessIdentity::of(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->executable, "platform_desktop_test");
  EXPECT_TRUE(ProcessIdentity::isRunning(getpid()));
  EXPECT_FALSE(ProcessIdentity::isRunning(0));
  EXPECT_FALSE(ProcessIdentity::isRunning(-1));
  EXPECT_FALSE(ProcessIdentity::of(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace platform::desktop
