/*
 * Holds the tables and matching behind MeetingProcessClassifier: two ordered prefix tables of
 * owner families, one for meeting applications and one for browsers, a list of ignored prefixes,
 * and a table from bare executable names to identifiers. Prefix matching ignores letter case,
 * while executable matching is exact, so identityForExecutable gives a process without an
 * application id an identifier the same tables can match, e.g. "teams" to com.microsoft.teams.
 */
#include "desktop-helpers/meeting-detector/MeetingProcessClassifier.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace QuorvalenMeetingDetector {
namespace {

// substr stops at the end of text, so a text shorter than the prefix never matches; an empty
// prefix matches everything.
bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Each family lists the desktop identifiers first, then the ids its Linux packages
// (Flatpak and others) carry where they differ.
std::vector<BundleFamily> makeNativeFamilies() {
  // matchingFamily returns the first hit, so order matters; a trailing dot, as in "us.zoom.",
  // keeps "us.zoomer" from matching.
  return {
      {"Zoom", {"us.zoom.", "com.zoom."}},
      {"Microsoft Teams", {"com.microsoft.teams", "com.github.IsmaelMartinez.teams_for_linux"}},
      {"Webex", {"com.cisco.webex", "Cisco-Systems.Spark"}},
      {"Discord", {"com.hnc.Discord", "com.hammerandchisel.discord", "com.discordapp.Discord"}},
      {"Slack", {"com.tinyspeck.slackmacgap", "com.slack.Slack"}},
      {"FaceTime", {"com.apple.FaceTime"}},
      {"Skype", {"com.skype.skype", "com.skype.Client"}},
      {"WhatsApp", {"net.whatsapp.WhatsApp", "com.facebook.archon"}},
      {"Signal", {"org.whispersystems.signal-desktop", "org.signal.Signal"}},
      {"Telegram", {"ru.keepcoder.Telegram", "org.telegram.desktop"}},
      {"Messenger", {"com.facebook.messenger"}},
      {"Google Meet", {"com.google.Meet"}},
      {"GoTo", {"com.logmein.gotomeeting", "com.goto."}},
      {"RingCentral", {"com.ringcentral."}},
  };
}

// Opera GX precedes Opera because "com.operasoftware.OperaGX" also begins with
// "com.operasoftware.Opera".
std::vector<BundleFamily> makeBrowserFamilies() {
  return {
      {"Google Chrome", {"com.google.Chrome"}},
      {"Microsoft Edge", {"com.microsoft.edgemac", "com.microsoft.Edge"}},
      {"Safari", {"com.apple.Safari"}},
      {"Firefox", {"org.mozilla.firefox"}},
      {"Zen Browser", {"app.zen-browser.zen", "app.zen_browser.zen"}},
      {"Opera GX", {"com.operasoftware.OperaGX"}},
      {"Opera", {"com.operasoftware.Opera", "com.opera.Opera"}},
      {"Arc", {"company.thebrowser.browser"}},
      {"Dia", {"company.thebrowser.dia"}},
      {"Brave", {"com.brave.Browser"}},
      {"Vivaldi", {"com.vivaldi.Vivaldi"}},
  };
}

// Names compare exactly, so case variants such as "Discord" and "discord" each need a row.
struct ExecutableIdentity {
  std::string_view executable;
  std::string_view identity;
};

// Executables of the same applications as installed from distribution or vendor
// packages, which run without an application id.
constexpr ExecutableIdentity kExecutableIdentities[] = {
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"ZoomWebviewHost", "us.zoom.xos"},
    {"teams", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"webex", "com.cisco.webex"},
    {"CiscoCollabHost", "com.cisco.webex"},
    {"Discord", "com.hnc.Discord"},
    {"discord", "com.hnc.Discord"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"skypeforlinux", "com.skype.skype"},
    {"signal-desktop", "org.whispersystems.signal-desktop"},
    {"telegram-desktop", "org.telegram.desktop"},
    {"Telegram", "org.telegram.desktop"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"zen", "app.zen-browser.zen"},
    {"zen-bin", "app.zen-browser.zen"},
    {"opera", "com.operasoftware.Opera"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
    {"vivaldi", "com.vivaldi.Vivaldi"},
    {"vivaldi-bin", "com.vivaldi.Vivaldi"},
};

}  // namespace

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

MeetingProcessClassifier::MeetingProcessClassifier()
    : currentPID(static_cast<std::int32_t>(getpid())),
      ignoredBundlePrefixes{"com.quorvalen.", "com.apple.replayd", "com.apple.screencapture",
                            "com.apple.systemuiserver", "systemsoundserverd"},
      nativeFamilies(makeNativeFamilies()),
      browserFamilies(makeBrowserFamilies()) {}

std::optional<BundleFamily> MeetingProcessClassifier::matchingFamily(std::string_view bundleID,
                                                                     const std::vector<BundleFamily>& families) {
  if (bundleID.empty()) return std::nullopt;
  const std::string id = lowercased(bundleID);
  // Both sides are lowercased, so "COM.GOOGLE.CHROME" matches Google Chrome, and
  // "com.microsoft.teams2" reports Microsoft Teams.
  for (const BundleFamily& family : families) {
    for (const std::string& prefix : family.prefixes) {
      if (beginsWith(id, lowercased(prefix))) return family;
    }
  }
  return std::nullopt;
}

bool MeetingProcessClassifier::isIgnored(std::string_view bundleID) const {
  if (bundleID.empty()) return false;
  const std::string id = lowercased(bundleID);
  return std::any_of(ignoredBundlePrefixes.begin(), ignoredBundlePrefixes.end(),
                     [&](const std::string& prefix) { return beginsWith(id, lowercased(prefix)); });
}

std::string MeetingProcessClassifier::identityForExecutable(std::string_view executable) {
  // "quorvalen-" is 10 characters, so "quorvalen-audio-helper" becomes
  // "com.quorvalen.audio-helper", which isIgnored matches; this check is case-sensitive.
  if (beginsWith(executable, "quorvalen-")) return "com.quorvalen." + std::string(executable.substr(10));
  for (const auto& entry : kExecutableIdentities) {
    // "zoomer" matches no row though it begins with "zoom"; an empty name yields an empty string.
    if (entry.executable == executable) return std::string(entry.identity);
  }
  return {};
}

}  // namespace QuorvalenMeetingDetector
