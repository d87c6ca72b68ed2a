#pragma once
// The capture layer's one error family.
//
//   try { backend->openInput(id, callbacks); }
//   catch (const CaptureError& e) { if (e.kind() == CaptureError::Kind::deviceNotFound) ... }

#include <stdexcept>
#include <string>

namespace platform::capture {

class CaptureError : public std::runtime_error {
 public:
  enum class Kind {
    serverUnavailable,  // no connection to the sound server
    deviceNotFound,     // no such input device, or no default one
    attachFailed,       // the server refused the record stream
    startFailed,        // the stream did not reach the running state
  };

  CaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace platform::capture
