/*
 * Checks parseCommandLine and parseOption against a table of argument lists and two direct option
 * lookups; every list gets a program path prepended, as the real command line has.
 */
#include "audio-helper/AudioHelperMain.h"

#include <gtest/gtest.h>

namespace audiohelper {
namespace {

TEST(AudioHelperMain, parsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool list;
    std::optional<CaptureMode> mode;
    std::optional<std::string> deviceId;
  };
  // Rows show that the list flag wins over any mode, that mode names match exactly with no
  // trimming or case folding, that only the first --mode counts even when invalid, and that device
  // ids are trimmed, dropped when blank, and taken from their first occurrence.
  const Case cases[] = {
      {{"--list-input-devices", "--mode", "bogus"}, true, std::nullopt, std::nullopt},
      {{"--mode"}, false, std::nullopt, std::nullopt},
      {{"--mode", "Microphone"}, false, std::nullopt, std::nullopt},
      {{"--mode", " microphone"}, false, std::nullopt, std::nullopt},
      {{"--mode", "system", "--mode", "mixed"}, false, CaptureMode::system, std::nullopt},
      {{"--mode", "bogus", "--mode", "mixed"}, false, std::nullopt, std::nullopt},
      {{"--mode", "mixed", "--microphone-device-id", "  usb-mic \n"}, false, CaptureMode::mixed, "usb-mic"},
      {{"--mode", "microphone", "--microphone-device-id", " \t\n"}, false, CaptureMode::microphone, std::nullopt},
      {{"--mode", "microphone", "--microphone-device-id"}, false, CaptureMode::microphone, std::nullopt},
      {{"--microphone-device-id", "a", "--microphone-device-id", "b", "--mode", "microphone"},
       false,
       CaptureMode::microphone,
       "a"},
  };
  for (const Case& c : cases) {
    // The program path is prepended as parseCommandLine expects.
    std::vector<std::string> args{"quorvalen-audio-helper"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLine line = parseCommandLine(args);
    EXPECT_EQ(line.listInputDevices, c.list);
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.microphoneDeviceId, c.deviceId);
  }
  // The program path itself is searched too.
  EXPECT_EQ(parseOption("--x", {"--x", "v"}), "v");
  EXPECT_EQ(parseOption("--x", {"a", "--x"}), std::nullopt);
}

}  // namespace
}  // namespace audiohelper
