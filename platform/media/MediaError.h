#pragma once
// The media layer's error: what the decoder, the demuxer or the converter reported,
// as one readable description ("Invalid data found when processing input").
//
//   try { auto file = AudioFile::open(path); } catch (const platform::media::MediaError& e) { e.what(); }

#include <stdexcept>
#include <string>

namespace platform::media {

class MediaError : public std::runtime_error {
 public:
  // `code` is the library's negative error code, or 0 when the layer found the fault itself.
  MediaError(const std::string& description, int code = 0) : std::runtime_error(description), code_(code) {}

  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace platform::media
