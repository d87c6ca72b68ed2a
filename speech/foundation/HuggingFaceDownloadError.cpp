/*
 * Builds each kind of hub error through its own named factory, which fills in the private
 * constructor's message, status code, detail and path for that kind. The `what()` text always
 * repeats the detail or path, so a log shows the full cause, while callers branch on `kind()` and
 * the separate fields.
 */
#include "speech/foundation/HuggingFaceDownloadError.h"

namespace VoxLattice {

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, const std::string& message) {
  // A rate-limit error carries the status and the hub's message but no path, because it concerns
  // the hub, not one file.
  return HuggingFaceDownloadError(Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode,
                                  message, {});
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path,
                                                                  const std::string& underlyingDescription) {
  // No status code is stored here, so `statusCode()` lets a caller tell a transport failure apart
  // from an HTTP status failure.
  return HuggingFaceDownloadError(Kind::downloadFailed, "Failed to download " + path + ": " + underlyingDescription,
                                  std::nullopt, underlyingDescription, path);
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path, int httpStatus) {
  // The status becomes the detail as well as part of the message. For example,
  // ("Encoder.mlmodelc", 404) gives `what()` "Failed to download Encoder.mlmodelc: HTTP error
  // 404", detail "HTTP error 404" and status 404.
  const std::string underlying = "HTTP error " + std::to_string(httpStatus);
  return HuggingFaceDownloadError(Kind::downloadFailed, "Failed to download " + path + ": " + underlying, httpStatus,
                                  underlying, path);
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(const std::string& path) {
  return HuggingFaceDownloadError(Kind::modelNotFound, "Model file not found: " + path, std::nullopt, {}, path);
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(const std::string& path,
                                                                     const std::string& snippet) {
  return HuggingFaceDownloadError(
      Kind::htmlErrorResponse,
      "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet,
      std::nullopt, snippet, path);
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return HuggingFaceDownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.",
                                  std::nullopt, {}, {});
}

}  // namespace VoxLattice
