/*
 * Factory functions that pair each error kind with its fixed message text. Only
 * sampleBufferCopyFailed records a status, and unsupportedSampleRate formats its three rates into
 * the message.
 */
#include "speech/foundation/AudioConverterError.h"

#include <cmath>

#include "speech/foundation/NumberText.h"

namespace VoxLattice {

AudioConverterError AudioConverterError::conversionFailed(const std::optional<std::string>& cause) {
  return {Kind::conversionFailed, "Audio conversion failed: " + cause.value_or("Unknown error")};
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return {Kind::sampleBufferCopyFailed,
          "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", status};
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

AudioConverterError AudioConverterError::unsupportedSampleRate(double rate, double low, double high) {
  // Whole rates as integers ("8000"), others in their shortest form.
  auto text = [](double value) {
    // Finite whole values below 1e15 fit a long long exactly and print without decimals, where
    // std::to_string(double) would give "8000.000000". Fractions, infinities and NaN go to
    // shortestNumberText.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
      return std::to_string(static_cast<long long>(value));
    }
    return shortestNumberText(value);
  };
  return {Kind::unsupportedSampleRate, "Unsupported sample rate " + text(rate) + " Hz: audio must be sampled at " +
                                           text(low) + " to " + text(high) + " Hz"};
}

}  // namespace VoxLattice
