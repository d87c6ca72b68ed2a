/*
 * Turns a JSON object into one compact line and writes it with a line feed to a descriptor, one
 * writer at a time. serialize rejects non-objects and non-finite numbers, dumps strictly and
 * escapes slashes; emit adds the line feed and holds the mutex only around writeFully.
 */
#include "platform/jsonlines/JsonLineEmitter.h"

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

namespace platform::concurrency {
namespace {

bool hasNonFiniteNumber(const nlohmann::ordered_json& value) {
  // Integers cannot be NaN or infinite, so only floats are tested; arrays and objects are searched
  // depth first.
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (hasNonFiniteNumber(element)) return true;
    }
  }
  return false;
}

}  // namespace

JsonLineEmitter::JsonLineEmitter(std::string label, int fd) : label_(std::move(label)), fd_(fd) {}

std::string JsonLineEmitter::serialize(const nlohmann::ordered_json& object) {
  if (!object.is_object() || hasNonFiniteNumber(object)) return {};
  std::string compact;
  try {
    // Strict handling throws on invalid UTF-8, which is caught and turned into an empty result.
    compact = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    return {};
  }
  // A '/' can only stand inside a string in compact JSON, so escaping every one is safe.
  std::string line;
  line.reserve(compact.size() + 8);
  for (char c : compact) {
    // Example: {"p":"a/b"} becomes {"p":"a\/b"}.
    if (c == '/') line += '\\';
    line += c;
  }
  return line;
}

void JsonLineEmitter::emit(const nlohmann::ordered_json& object) {
  std::string line = serialize(object);
  if (line.empty()) return;
  line += '\n';
  std::lock_guard lock(mutex_);
  writeFully(fd_, line);
}

bool writeFully(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform::concurrency
