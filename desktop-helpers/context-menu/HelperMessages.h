#pragma once
// The messages of quorvalen-context-menu-helper: the request read from standard input
// and the JSON lines it writes (the envelope with its application context, and the
// selection events of watch_selection). Absent optionals are left out of the JSON.
//
//   auto request = HelperRequest::parse(R"({"text":"Hi","process_id":42})");
//   HelperEnvelope envelope{.trusted = true};
//   emitter.emit(envelope.toJson());

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace QuorvalenContextMenuHelper {

struct HelperRequest {
  std::optional<std::string> text;
  std::optional<std::int64_t> processId;

  // Empty input, input that is not a JSON object, or a key of the wrong type (a string
  // or fractional "process_id", a "text" that is not a string) give the empty request;
  // null counts as missing; other keys are ignored.
  static HelperRequest parse(const std::string& input);
  bool operator==(const HelperRequest&) const = default;
};

struct AppContext {
  std::string platform = "linux";
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> processName;
  std::optional<std::string> windowTitle;
  std::optional<std::int64_t> processId;
  std::optional<std::string> source;

  nlohmann::ordered_json toJson() const;
};

struct HelperEnvelope {
  bool ok = true;
  std::optional<bool> supported = true;
  std::optional<bool> trusted;
  std::optional<bool> requiresSettings;
  std::optional<std::string> message;
  std::optional<std::string> text;
  std::optional<AppContext> context;
  std::optional<std::string> error;

  nlohmann::ordered_json toJson() const;
};

struct SelectionEvent {
  std::string event;  // "selection" or "cleared"
  double x = 0;
  double y = 0;
  std::optional<std::string> text;
  bool hasText = false;

  nlohmann::ordered_json toJson() const;
};

inline constexpr const char* kTrustedMessage = "Accessibility permission is enabled for external text actions.";
inline constexpr const char* kNotTrustedMessage =
    "Accessibility permission is required to capture and replace selected text in other apps.";

// Text from other applications may carry invalid UTF-8: such bytes become U+FFFD so
// that every message can be encoded.
std::string validUtf8(const std::string& text);
// Removes leading and trailing white space and line breaks (Unicode's), keeping inner ones.
std::string trimmed(const std::string& text);

}  // namespace QuorvalenContextMenuHelper
