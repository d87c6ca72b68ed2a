#pragma once
// Builds disk-backed sample sources from audio files: the file is decoded and converted
// block by block to mono float32 at the requested rate, appended to a private
// temporary file ("voxlattice-streaming-<UUID>.raw" in the temporary directory, mode
// 0600, its name removed as soon as it is made) and mapped, so memory stays bounded by
// a few blocks whatever the length. A source rate outside the converter's range, or an
// output that would not fit the free space there, is refused before any writing.
//
//   auto [source, loadSeconds] = VoxLattice::AudioSourceFactory().makeDiskBackedSource(path, 16000);
//   ...
//   source.cleanup();
//
// Every failure throws AudioSourceError and leaves no temporary file behind.

#include <filesystem>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DiskBackedAudioSampleSource.h"

namespace platform::media {
class AudioFile;
class Resampler;
}  // namespace platform::media

namespace VoxLattice {

class AudioSourceFactory {
 public:
  struct DiskBackedSource {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds from the call until the file was mapped
  };

  AudioSourceFactory();

  // Blocks the calling thread for the whole conversion; calls may run in parallel.
  DiskBackedSource makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

 private:
  static std::filesystem::path makeTemporaryURL();
  // Returns the number of frames written to `fd`.
  std::int64_t streamConvert(platform::media::AudioFile& audioFile, platform::media::Resampler& converter,
                             int fd) const;

  AppLogger logger_;
};

}  // namespace VoxLattice
