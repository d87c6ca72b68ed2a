#include "desktop-helpers/context-menu/HelperMessages.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace QuorvalenContextMenuHelper {
namespace {

template <class T>
void put(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

void putText(nlohmann::ordered_json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = validUtf8(*value);
}

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when invalid.
std::size_t decode(const std::string& text, std::size_t i, char32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  std::size_t length = 0;
  if (first < 0x80) {
    codePoint = first;
    return 1;
  }
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    codePoint = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    codePoint = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    codePoint = first & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kMinimum[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) return 0;
  return length;
}

bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string validUtf8(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    const std::size_t length = decode(text, i, codePoint);
    if (length == 0) {
      result += "\xEF\xBF\xBD";
      ++i;
    } else {
      result.append(text, i, length);
      i += length;
    }
  }
  return result;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    std::size_t length = decode(text, i, codePoint);
    const bool blank = length != 0 && isWhiteSpaceOrNewline(codePoint);
    if (length == 0) length = 1;
    if (!blank) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  return begin == text.size() ? std::string() : text.substr(begin, end - begin);
}

HelperRequest HelperRequest::parse(const std::string& input) {
  const auto json = nlohmann::json::parse(input, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  HelperRequest request;
  if (const auto text = json.find("text"); text != json.end() && !text->is_null()) {
    if (!text->is_string()) return {};
    request.text = text->get<std::string>();
  }
  if (const auto pid = json.find("process_id"); pid != json.end() && !pid->is_null()) {
    if (pid->is_number_integer() && !pid->is_number_unsigned()) {
      request.processId = pid->get<std::int64_t>();
    } else if (pid->is_number_unsigned()) {
      const auto value = pid->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
      request.processId = static_cast<std::int64_t>(value);
    } else if (pid->is_number_float()) {
      // A whole number written with a fraction part (42.0) is still a number of the
      // range; 42.5 is not.
      const double value = pid->get<double>();
      if (!std::isfinite(value) || std::floor(value) != value || value < -9.2e18 || value > 9.2e18) return {};
      request.processId = static_cast<std::int64_t>(value);
    } else {
      return {};
    }
  }
  return request;
}

nlohmann::ordered_json AppContext::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["platform"] = platform;
  putText(object, "app_name", appName);
  putText(object, "bundle_id", bundleId);
  putText(object, "process_name", processName);
  putText(object, "window_title", windowTitle);
  put(object, "process_id", processId);
  putText(object, "source", source);
  return object;
}

nlohmann::ordered_json HelperEnvelope::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["ok"] = ok;
  put(object, "supported", supported);
  put(object, "trusted", trusted);
  put(object, "requires_settings", requiresSettings);
  putText(object, "message", message);
  putText(object, "text", text);
  if (context) object["context"] = context->toJson();
  putText(object, "error", error);
  return object;
}

nlohmann::ordered_json SelectionEvent::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["event"] = event;
  object["x"] = x;
  object["y"] = y;
  putText(object, "text", text);
  object["has_text"] = hasText;
  return object;
}

}  // namespace QuorvalenContextMenuHelper
