/*
 * Checks that capture modes are made only from the exact raw strings and render back to the same
 * text, which streams each mode needs, and the messages that HelperError and errorText give back.
 */
#include "audio-helper/CaptureMode.h"

#include <gtest/gtest.h>

#include "audio-helper/HelperError.h"

namespace audiohelper {
namespace {

TEST(CaptureMode, isMadeOnlyFromTheExactRawValues) {
  struct Case {
    const char* raw;
    std::optional<CaptureMode> mode;
  };
  // A different letter case, a leading or trailing space and the empty string are all rejected, so
  // parsing neither trims nor folds case.
  const Case cases[] = {
      {"microphone", CaptureMode::microphone},
      {"system", CaptureMode::system},
      {"mixed", CaptureMode::mixed},
      {"Mixed", std::nullopt},
      {" mixed", std::nullopt},
      {"mixed ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(captureModeFromRaw(c.raw), c.mode);
    // The round trip is checked only for valid cases: rawValue must give back the exact raw
    // string.
    if (c.mode) {
      EXPECT_EQ(rawValue(*c.mode), c.raw);
    }
  }
  EXPECT_TRUE(needsMicrophone(CaptureMode::microphone));
  EXPECT_FALSE(needsSystem(CaptureMode::microphone));
  EXPECT_FALSE(needsMicrophone(CaptureMode::system));
  EXPECT_TRUE(needsSystem(CaptureMode::system));
  EXPECT_TRUE(needsMicrophone(CaptureMode::mixed));
  EXPECT_TRUE(needsSystem(CaptureMode::mixed));
}

TEST(HelperError, rendersItsTexts) {
  EXPECT_EQ(HelperError::runtime("Default microphone is unavailable.").message(), "Default microphone is unavailable.");
  EXPECT_EQ(HelperError::permissionDenied("no").message(), "no");
  EXPECT_EQ(HelperError::runtime("x").kind(), HelperError::Kind::runtime);
  // The invalid-arguments text names all three modes and the device-listing flag.
  EXPECT_EQ(HelperError::invalidArgs().message(),
            "Invalid arguments. Use --mode microphone|system|mixed or --list-input-devices");
  // errorText gives back the exception's own text unchanged.
  EXPECT_EQ(errorText(std::runtime_error("platform text")), "platform text");
}

}  // namespace
}  // namespace audiohelper
