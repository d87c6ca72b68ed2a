/*
 * Opens a local audio file with FFmpeg and decodes it into planar float32 blocks. open() first
 * checks that the path is a regular file, then hands the demuxer only that descriptor's path under
 * a file-only protocol whitelist. It then picks the best audio stream, opens its decoder and
 * decodes one frame to learn the true rate and channel count. The decoder and demuxer contexts,
 * the packet, the current frame and the progress flags all live in State, which read() and
 * decodeNextFrame() share. decodeNextFrame() runs FFmpeg's receive/send loop, and read() copies
 * frame slices out of it, keeping a partly used frame for the next call.
 */
#include "platform/media/AudioFile.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "platform/files/RegularFile.h"
#include "platform/media/MediaError.h"
#include "platform/media/internal/Ffmpeg.h"

namespace platform::media {

// Owned through a unique_ptr, so moving an AudioFile keeps every FFmpeg pointer with a single
// owner.
struct AudioFile::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // The index of the chosen audio stream; packets of any other stream are discarded.
  int streamIndex = -1;
  int frameOffset = 0;         // frames of `frame` already delivered
  bool frameHeld = false;      // `frame` holds decoded audio not yet fully delivered
  bool inputFinished = false;  // the demuxer is drained and the decoder was told so
  bool decoderFinished = false;
  // Counts every frame the decoder has returned. A count of zero together with rejected packets
  // means the stream never decoded at all.
  std::int64_t decodedFrames = 0;
  int rejectedPackets = 0;
  int lastRejection = 0;

  // Releases the frame, packet and decoder before closing the demuxer that the decoder read from.
  // This also runs when open() throws partway, because the State is held by a unique_ptr at that
  // point.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

namespace {

// Turns a RegularFile failure into the message text used after "Cannot open audio file <path>: ".
std::string openFailure(const platform::files::FileReadError& error) {
  switch (error.kind()) {
    case platform::files::FileReadError::Kind::isFolder: return "it is a folder, not a file";
    case platform::files::FileReadError::Kind::notRegular: return "it is not a regular file";
    default: return std::strerror(error.error());
  }
}

[[noreturn]] void fail(const std::string& what, int code) {
  throw MediaError(what + ": " + internal::errorText(code), code);
}

// One decoded frame's channel `ch`, samples [from, from + count), as float into `out`.
void copyAsFloat(const AVFrame& frame, int ch, int from, int count, float* out) {
  // Planar frames hold one plane per channel with stride 1. Packed frames interleave the channels
  // in plane 0. For packed stereo with ch = 1 and from = 10, the first sample is at index 21, with
  // stride 2.
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int channels = frame.ch_layout.nb_channels;
  const int stride = planar ? 1 : channels;
  const std::uint8_t* base = planar ? frame.extended_data[ch] : frame.extended_data[0];
  const int first = planar ? from : from * channels + ch;
  auto convert = [&](auto* typed, auto scale) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(typed[first + i * stride] * scale);
  };
  // Integer types are scaled by 1/2^(bits-1), so an S16 value of -32768 becomes exactly -1.0.
  // Unsigned 8-bit is centred on 128: 0 gives -1.0, 128 gives 0, and 255 gives about 0.992.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
      // Planar float needs no conversion, so the contiguous run of samples is copied directly.
      if (planar) {
        std::memcpy(out, reinterpret_cast<const float*>(base) + from, sizeof(float) * static_cast<std::size_t>(count));
      } else {
        convert(reinterpret_cast<const float*>(base), 1.0f);
      }
      break;
    case AV_SAMPLE_FMT_DBL: convert(reinterpret_cast<const double*>(base), 1.0); break;
    case AV_SAMPLE_FMT_S16: convert(reinterpret_cast<const std::int16_t*>(base), 1.0f / 32768.0f); break;
    case AV_SAMPLE_FMT_S32: convert(reinterpret_cast<const std::int32_t*>(base), 1.0 / 2147483648.0); break;
    case AV_SAMPLE_FMT_S64: convert(reinterpret_cast<const std::int64_t*>(base), 1.0 / 9223372036854775808.0); break;
    case AV_SAMPLE_FMT_U8:
      for (int i = 0; i < count; ++i) out[i] = (static_cast<float>(base[first + i * stride]) - 128.0f) / 128.0f;
      break;
    default: throw MediaError("Unsupported decoded sample format");
  }
}

}  // namespace

AudioFile AudioFile::open(const std::filesystem::path& path) {
  internal::initialiseFfmpeg();
  auto state = std::make_unique<State>();
  // "file:" keeps a name such as "a:b.wav" a plain path; the whitelist keeps the
  // demuxer (and playlists or references inside the file) off network and pipes.
  AVDictionary* options = nullptr;
  // Entries avformat_open_input() does not use stay in `options`, so the dictionary is freed on
  // every path, including the catch below.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The file is opened and checked first: only a regular file is handed to the demuxer
  // (by its descriptor's name, so the very file checked), never a FIFO that would block
  // it or a device without end.
  const platform::files::RegularFile opened = [&] {
    try {
      return platform::files::RegularFile::open(path);
    } catch (const platform::files::FileReadError& error) {
      av_dict_free(&options);
      throw MediaError("Cannot open audio file " + path.string() + ": " + openFailure(error));
    }
  }();
  // The demuxer reopens the file by its /proc descriptor path, so it reads the same file the check
  // approved even if the name is replaced in between.
  const std::string url = "file:" + opened.procPath().string();
  int rc = avformat_open_input(&state->format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) fail("Cannot open audio file " + path.string(), rc);
  if ((rc = avformat_find_stream_info(state->format, nullptr)) < 0) fail("Cannot read audio file " + path.string(), rc);
  const AVCodec* decoder = nullptr;
  rc = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (rc < 0) fail("No audio stream in " + path.string(), rc);
  // A successful av_find_best_stream() returns the stream index and also fills in `decoder`.
  state->streamIndex = rc;
  const AVStream* stream = state->format->streams[rc];
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->sample_rate <= 0) {
    throw MediaError("Invalid sample rate " + std::to_string(parameters->sample_rate) + " in " + path.string());
  }
  if (parameters->ch_layout.nb_channels <= 0 ||
      parameters->ch_layout.nb_channels > static_cast<int>(AudioFormat::kMaxChannels)) {
    throw MediaError("Invalid channel count " + std::to_string(parameters->ch_layout.nb_channels) + " in " +
                     path.string());
  }
  state->codec = avcodec_alloc_context3(decoder);
  if (state->codec == nullptr) throw MediaError("Cannot allocate a decoder");
  if ((rc = avcodec_parameters_to_context(state->codec, parameters)) < 0) fail("Cannot set up the decoder", rc);
  // Gives the decoder the stream's time base so that packet timestamps keep their meaning inside
  // it.
  state->codec->pkt_timebase = stream->time_base;
  if ((rc = avcodec_open2(state->codec, decoder, nullptr)) < 0) fail("Cannot open the decoder", rc);
  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  if (state->packet == nullptr || state->frame == nullptr) throw MediaError("Cannot allocate decoding buffers");

  // The first decoded frame says what the stream really holds: some codecs decode to
  // another rate or channel count than the container states (spectral band replication
  // doubles the rate of some AAC streams, for one).
  int rate = parameters->sample_rate;
  int channels = parameters->ch_layout.nb_channels;
  // This first frame is left held (frameHeld, with frameOffset 0), so the first read() delivers it
  // before decoding anything more. If there is no frame, the container's rate and channel count
  // are kept.
  if (decodeNextFrame(*state)) {
    rate = state->frame->sample_rate;
    channels = state->frame->ch_layout.nb_channels;
    if (rate <= 0 || channels <= 0 || channels > static_cast<int>(AudioFormat::kMaxChannels)) {
      throw MediaError("Invalid decoded audio format (" + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                       " channels) in " + path.string());
    }
  }
  AudioFile file(std::move(state));
  file.format_ = AudioFormat{.sampleFormat = SampleFormat::float32,
                             .sampleRate = static_cast<double>(rate),
                             .channelCount = static_cast<std::uint32_t>(channels),
                             .interleaved = false};
  // The container's duration is used only when positive and set. The stream duration, counted in
  // its time base, comes first; the file duration, in AV_TIME_BASE units, comes second. Both are
  // rescaled to frames at the decoded rate: 1.5 s is 1500000 µs, which at 44100 Hz is 66150
  // frames. Otherwise length_ stays 0.
  const AVFormatContext* format = file.state_->format;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    file.length_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
  } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    file.length_ = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
  }
  return file;
}

AudioFile::AudioFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

std::uint32_t AudioFile::read(PcmBuffer& buffer, std::uint32_t frames) {
  // The whole format must match, including float32, planar and the rate, since samples are written
  // straight into float planes.
  if (buffer.format() != format_) throw MediaError("Buffer format differs from the file's processing format");
  State& s = *state_;
  // A request larger than the buffer's capacity is trimmed to the capacity.
  const std::uint32_t wanted = std::min(frames, buffer.frameCapacity());
  std::uint32_t filled = 0;
  while (filled < wanted) {
    // Continues a partly delivered frame first. Only when none is held does it decode a new one,
    // and the end of the audio ends the loop early.
    if (!s.frameHeld && !decodeNextFrame(s)) break;
    const AVFrame& frame = *s.frame;
    // Every frame must match the format fixed by open(), because the buffer was sized and checked
    // against it.
    if (frame.sample_rate != static_cast<int>(format_.sampleRate) ||
        frame.ch_layout.nb_channels != static_cast<int>(format_.channelCount)) {
      throw MediaError("The audio stream changes its sample rate or channel count midway");
    }
    // Takes whichever is smaller: what is left in the frame or what the buffer still needs. For a
    // 1024-sample frame at offset 1000 with 4096 frames still wanted, count is 24.
    const int count = std::min<int>(frame.nb_samples - s.frameOffset, static_cast<int>(wanted - filled));
    for (std::uint32_t ch = 0; ch < format_.channelCount; ++ch) {
      copyAsFloat(frame, static_cast<int>(ch), s.frameOffset, count, buffer.floatChannelData(ch) + filled);
    }
    filled += static_cast<std::uint32_t>(count);
    s.frameOffset += count;
    // A fully used frame is released so that the next pass decodes a new one. A partly used frame
    // keeps its offset for the next read() call.
    if (s.frameOffset >= frame.nb_samples) {
      av_frame_unref(s.frame);
      s.frameHeld = false;
    }
  }
  // Writing always starts at buffer frame 0, so the frame length equals the number of frames
  // delivered by this call.
  buffer.setFrameLength(filled);
  position_ += filled;
  return filled;
}

// Implements FFmpeg's receive/send loop. It asks the decoder for a frame, and only when the
// decoder returns EAGAIN does it feed the next packet, or the end-of-stream flush once the demuxer
// is drained. It stops only on a non-empty frame or at the decoder's end.
bool AudioFile::decodeNextFrame(State& s) {
  while (!s.decoderFinished) {
    int rc = avcodec_receive_frame(s.codec, s.frame);
    if (rc == 0) {
      s.frameOffset = 0;
      // Empty frames are counted, but they add nothing, and they are released without being
      // delivered.
      s.decodedFrames += s.frame->nb_samples;
      if (s.frame->nb_samples > 0) {
        s.frameHeld = true;
        return true;
      }
      av_frame_unref(s.frame);
      continue;
    }
    if (rc == AVERROR_EOF) {
      s.decoderFinished = true;
      break;
    }
    // A damaged frame or packet is skipped, as players do; a stream that never decodes
    // fails below.
    if (rc == AVERROR_INVALIDDATA) {
      ++s.rejectedPackets;
      s.lastRejection = rc;
      continue;
    }
    // Any error other than bad data or "needs input" ends decoding with an exception.
    if (rc != AVERROR(EAGAIN)) fail("Cannot decode audio", rc);
    // The decoder wants input: the next packet of our stream, or the end-of-stream
    // signal that makes it hand over what it still holds.
    if (s.inputFinished) {
      s.decoderFinished = true;
      break;
    }
    rc = av_read_frame(s.format, s.packet);
    if (rc == AVERROR_EOF) {
      s.inputFinished = true;
      // A null packet is FFmpeg's flush signal. AVERROR_EOF here only means the flush was already
      // sent.
      if ((rc = avcodec_send_packet(s.codec, nullptr)) < 0 && rc != AVERROR_EOF) fail("Cannot decode audio", rc);
      continue;
    }
    if (rc < 0) fail("Cannot read audio", rc);
    // Packets from other streams, such as video or a second audio track, are dropped without being
    // decoded.
    if (s.packet->stream_index == s.streamIndex) {
      rc = avcodec_send_packet(s.codec, s.packet);
      if (rc == AVERROR_INVALIDDATA) {
        ++s.rejectedPackets;
        s.lastRejection = rc;
      } else if (rc < 0) {
        av_packet_unref(s.packet);
        fail("Cannot decode audio", rc);
      }
    }
    // Each packet is unreferenced after use, so the single packet struct can be reused for the
    // next read.
    av_packet_unref(s.packet);
  }
  // Reaching the end with nothing decoded and at least one rejection is reported as a failure,
  // using the last rejection's code. An empty but valid stream simply returns false.
  if (s.decodedFrames == 0 && s.rejectedPackets > 0) fail("Cannot decode audio", s.lastRejection);
  return false;
}

}  // namespace platform::media
