#pragma once
// An audio file opened for reading: any container and codec FFmpeg decodes (WAV, FLAC,
// MP3, M4A/AAC, Ogg Vorbis, Opus ...), delivered as planar float32 frames at the file's
// own rate and channel count, block by block.
//
//   auto file = platform::media::AudioFile::open("talk.m4a");
//   auto block = PcmBuffer::make(file.processingFormat(), 4096);
//   while (file.read(*block, 4096) > 0) consume(*block);
//
// Only local files are opened: network and pipe protocols are refused, also for
// containers that name other resources. Every failure throws MediaError.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/media/AudioFormat.h"
#include "platform/media/PcmBuffer.h"

namespace platform::media {

class AudioFile {
 public:
  // Throws MediaError when the file cannot be opened, holds no audio stream, has no
  // decoder here, or states a sample rate or channel count that is zero or negative.
  static AudioFile open(const std::filesystem::path& path);

  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;
  ~AudioFile();

  // Float32, planar, the file's rate and channel count.
  const AudioFormat& processingFormat() const { return format_; }
  // Length in frames as the container states it; 0 when it does not. An estimate for
  // compressed formats: read until read() returns 0 for the exact count.
  std::int64_t length() const { return length_; }
  // Frames delivered so far.
  std::int64_t framePosition() const { return position_; }

  // Decodes up to `frames` frames (at most the buffer's capacity) into `buffer`, which
  // must have the processing format, from its frame 0; sets its frame length and
  // returns it. 0 means the end of the audio. Throws MediaError on a read or decode
  // failure, or when the stream changes rate or channel count midway.
  std::uint32_t read(PcmBuffer& buffer, std::uint32_t frames);

 private:
  struct State;
  explicit AudioFile(std::unique_ptr<State> state);
  // Decodes the next non-empty frame into the state; false at the end of the audio.
  static bool decodeNextFrame(State& state);

  std::unique_ptr<State> state_;
  AudioFormat format_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace platform::media
