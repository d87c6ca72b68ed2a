#pragma once
// The model hub's error type: what a listing or a file transfer of the hub ran into.
// Also reachable as DownloadUtils::HuggingFaceDownloadError.
//
//   throw HuggingFaceDownloadError::modelNotFound("Encoder.mlmodelc");
//   // what(): "Model file not found: Encoder.mlmodelc"

#include <optional>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class HuggingFaceDownloadError : public std::runtime_error {
 public:
  enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };

  // "Hugging Face rate limit encountered: " + message
  static HuggingFaceDownloadError rateLimited(int statusCode, const std::string& message);
  // "Failed to download " + path + ": " + the underlying error's description. An HTTP
  // status failure carries the status and reads "HTTP error <status>".
  static HuggingFaceDownloadError downloadFailed(const std::string& path, const std::string& underlyingDescription);
  static HuggingFaceDownloadError downloadFailed(const std::string& path, int httpStatus);
  // "Model file not found: " + path
  static HuggingFaceDownloadError modelNotFound(const std::string& path);
  // "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet
  static HuggingFaceDownloadError htmlErrorResponse(const std::string& path, const std::string& snippet);
  // "Received an invalid response from Hugging Face."
  static HuggingFaceDownloadError invalidResponse();

  Kind kind() const { return kind_; }
  // rateLimited: the status; downloadFailed of an HTTP status: that status; else absent.
  std::optional<int> statusCode() const { return statusCode_; }
  // rateLimited: the message; downloadFailed: the underlying description;
  // htmlErrorResponse: the snippet; else empty.
  const std::string& detail() const { return detail_; }
  // downloadFailed, modelNotFound, htmlErrorResponse: the hub path; else empty.
  const std::string& path() const { return path_; }

 private:
  HuggingFaceDownloadError(Kind kind, const std::string& message, std::optional<int> statusCode, std::string detail,
                           std::string path)
      : std::runtime_error(message),
        kind_(kind),
        statusCode_(statusCode),
        detail_(std::move(detail)),
        path_(std::move(path)) {}

  Kind kind_;
  std::optional<int> statusCode_;
  std::string detail_;
  std::string path_;
};

}  // namespace VoxLattice
