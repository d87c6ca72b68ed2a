/*
 * Checks the classifier against fixed inputs: family lookup across the native and browser tables,
 * the ignored prefixes, and exact executable lookup.
 */
#include "desktop-helpers/meeting-detector/MeetingProcessClassifier.h"

#include <gtest/gtest.h>

namespace QuorvalenMeetingDetector {
namespace {

TEST(MeetingProcessClassifier, classifiesIdentifiersByFamilyTables) {
  struct Case {
    const char* bundleID;
    const char* owner;  // nullptr: no family
    bool native;
  };
  // The cases pin the order and case rules: OperaGX against Opera, "com.microsoft.teams2" taking
  // the Teams prefix, uppercase Chrome, and a prefix found only mid-string.
  const Case cases[] = {
      {"us.zoom.xos", "Zoom", true},
      {"us.zoom.Zoom", "Zoom", true},
      {"COM.GOOGLE.CHROME", "Google Chrome", false},
      {"com.facebook.archon", "WhatsApp", true},
      {"com.facebook.messenger", "Messenger", true},
      {"com.operasoftware.OperaGX", "Opera GX", false},
      {"com.operasoftware.Opera", "Opera", false},
      {"com.microsoft.teams2", "Microsoft Teams", true},
      {"com.microsoft.Edge", "Microsoft Edge", false},
      {"com.discordapp.Discord", "Discord", true},
      {"org.mozilla.firefox", "Firefox", false},
      {"x.us.zoom.xos", nullptr, false},  // a prefix in the middle never matches
      {"", nullptr, false},
      {"parecord", nullptr, false},
  };
  const MeetingProcessClassifier classifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleID);
    // The native table is tried first; a case with an owner must match in the table its `native`
    // flag names.
    const auto native = MeetingProcessClassifier::matchingFamily(c.bundleID, classifier.nativeFamilies);
    const auto browser = MeetingProcessClassifier::matchingFamily(c.bundleID, classifier.browserFamilies);
    const auto& found = native ? native : browser;
    if (c.owner == nullptr) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->owner, c.owner);
    EXPECT_EQ(native.has_value(), c.native);
  }
}

TEST(MeetingProcessClassifier, ignoresOwnAndSystemCaptureProcesses) {
  const MeetingProcessClassifier classifier;
  EXPECT_TRUE(classifier.isIgnored("com.quorvalen.audio-helper"));
  // Uppercase input still matches "com.apple.screencapture", since both sides are lowercased.
  EXPECT_TRUE(classifier.isIgnored("COM.APPLE.SCREENCAPTUREUI"));
  EXPECT_FALSE(classifier.isIgnored(""));
  EXPECT_FALSE(classifier.isIgnored("us.zoom.xos"));
}

TEST(MeetingProcessClassifier, identifiesKnownExecutablesExactly) {
  EXPECT_EQ(MeetingProcessClassifier::identityForExecutable("zoom"), "us.zoom.xos");
  EXPECT_EQ(MeetingProcessClassifier::identityForExecutable("firefox-esr"), "org.mozilla.firefox");
  EXPECT_EQ(MeetingProcessClassifier::identityForExecutable("quorvalen-audio-helper"), "com.quorvalen.audio-helper");
  // "zoomer" begins with "zoom", but executables match only whole names.
  EXPECT_EQ(MeetingProcessClassifier::identityForExecutable("zoomer"), "");
  EXPECT_EQ(MeetingProcessClassifier::identityForExecutable(""), "");
}

}  // namespace
}  // namespace QuorvalenMeetingDetector
