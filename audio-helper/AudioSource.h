#pragma once
// The name of one of the two audio streams: the `source` of a chunk event and the key
// of the chunk accumulator's per-stream buffers.
//
//   emitter.chunk(AudioSource::system, bytes, 1500);   // "source":"system"

#include <string_view>

namespace audiohelper {

enum class AudioSource { microphone, system };

inline std::string_view rawValue(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace audiohelper
