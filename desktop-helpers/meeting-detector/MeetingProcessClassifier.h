#pragma once
// Decides from an application identifier alone whether an audio-input process is a
// meeting application, a browser whose pages must be checked, or something to ignore.
// Identifiers are reverse-DNS application ids ("us.zoom.Zoom"); a process without one
// is identified by its executable through `identityForExecutable`.
//
//   MeetingProcessClassifier classifier;
//   if (auto family = classifier.matchingFamily("us.zoom.Zoom", classifier.nativeFamilies)) family->owner;  // "Zoom"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuorvalenMeetingDetector {

struct BundleFamily {
  std::string owner;                  // reported to the front end as `owner`
  std::vector<std::string> prefixes;  // tried in order, letter case ignored
};

class MeetingProcessClassifier {
 public:
  MeetingProcessClassifier();

  // The first family (table order, then prefix order) whose prefix begins the
  // identifier, letter case ignored. An empty identifier matches nothing.
  static std::optional<BundleFamily> matchingFamily(std::string_view bundleID,
                                                    const std::vector<BundleFamily>& families);

  // Whether a non-empty identifier begins with one of `ignoredBundlePrefixes`.
  bool isIgnored(std::string_view bundleID) const;

  // The application identifier of a known meeting application or browser executable
  // (exact base name), e.g. "zoom" -> "us.zoom.xos"; our own programs map into
  // "com.quorvalen."; empty for anything else.
  static std::string identityForExecutable(std::string_view executable);

  std::int32_t currentPID;
  std::vector<std::string> ignoredBundlePrefixes;
  std::vector<BundleFamily> nativeFamilies;
  std::vector<BundleFamily> browserFamilies;
};

std::string lowercased(std::string_view text);

}  // namespace QuorvalenMeetingDetector
