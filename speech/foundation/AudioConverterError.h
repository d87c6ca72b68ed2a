#pragma once
// The error type of audio conversion and WAV writing.
//
//   throw AudioConverterError::sampleBufferCopyFailed(-61);
//   // "Failed to copy samples from CMSampleBuffer (status: -61)"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Kind {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
    unsupportedSampleRate,
  };

  // `cause` is the underlying error's description; absent gives "Unknown error".
  static AudioConverterError conversionFailed(const std::optional<std::string>& cause);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();
  // "Unsupported sample rate <rate> Hz: audio must be sampled at <low> to <high> Hz"
  static AudioConverterError unsupportedSampleRate(double rate, double low, double high);

  Kind kind() const { return kind_; }
  // The status of sampleBufferCopyFailed; 0 for the other kinds.
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(Kind kind, const std::string& message, std::int32_t status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_;
};

}  // namespace VoxLattice
