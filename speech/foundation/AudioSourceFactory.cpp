/*
 * Converts an audio file into a mapped, mono float32 sample source through an unnamed temporary
 * file. makeDiskBackedSource opens and checks the input, creates the temporary file, checks free
 * space and builds a resampler. It then hands the descriptor to streamConvert, which reads fixed
 * blocks, resamples them and appends the output with writeAll. The file is then flushed, sized and
 * mapped into a DiskBackedAudioSampleSource. Errors raised as AudioSourceError pass out unchanged;
 * any other exception is logged and rewrapped with the "Streaming audio source creation failed: "
 * prefix.
 */
#include "speech/foundation/AudioSourceFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "platform/media/AudioFile.h"
#include "platform/media/MediaError.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/Resampler.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioSourceError.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

using platform::media::AudioFile;
using platform::media::AudioFormat;
using platform::media::MediaError;
using platform::media::PcmBuffer;
using platform::media::Resampler;
using platform::media::SampleFormat;

namespace {

// Input frames read per block; the output block's size is derived from it and the rate ratio.
constexpr std::uint32_t kBlockFrames = 16384;
// Floor of the output block's capacity, so a strong downsampling still gets a usable buffer:
// 768000 Hz to 1000 Hz gives ceil(16384 × 1000 / 768000) = 22 frames, raised to 1024.
constexpr double kMinOutputFrames = 1024;

// Lowercases the buffer's name for the message: ("Input", 16384) gives "Failed to allocate input
// buffer (16384 frames)".
AudioSourceError failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames) {
  std::string lower = kind;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                            std::to_string(requestedFrames) + " frames)");
}

// A failed write of a converted block, reported with the system's description.
struct WriteFailure : std::system_error {
  using std::system_error::system_error;
};

// Loops until every byte is written, since write may store fewer bytes than asked. A call
// interrupted by a signal is retried. Any other failure throws WriteFailure carrying errno, so a
// hit file-size limit reads "File too large".
void writeAll(int fd, const void* data, std::size_t bytes) {
  const auto* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteFailure(errno, std::generic_category());
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

// The temporary file: its name is removed as soon as it is made, so the user's audio
// never stays behind, however the process ends (a signal, a crash); the open
// descriptor, and then the mapping, keep the data until they close. The descriptor is
// closed exactly once.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    // O_EXCL: never open a file someone else placed at this name; 0600: the user's
    // audio is readable by the user alone.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Unlinking right after a successful open is what leaves no name behind; on failure fd_ stays
    // negative and created() reports it.
    if (fd_ >= 0) ::unlink(path_.c_str());
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Flushes to disk, so that a write error the system reports late still shows;
  // throws std::system_error on failure.
  void sync() const {
    if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Refuses a conversion whose output would not fit the free space of the temporary
// file's file system, when the input's length is known.
void checkFreeSpace(int fd, const std::filesystem::path& path, std::int64_t inputFrames, double sourceRate,
                    double targetRate) {
  // A length of zero or less (unknown or empty input) skips the check.
  if (inputFrames <= 0) return;
  struct statvfs info {};
  // Without the file system's figures the check is skipped rather than failing the conversion.
  if (::fstatvfs(fd, &info) != 0) return;
  // Output bytes as mono float32: 48000 frames converted from 48 kHz to 16 kHz need ceil(48000 ×
  // 16000 / 48000) × 4 = 64000 bytes.
  const double needed = std::ceil(static_cast<double>(inputFrames) * targetRate / sourceRate) * sizeof(float);
  // Space open to unprivileged users: their free blocks times the fragment size.
  const double available = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
  if (needed > available) {
    auto bytes = [](double count) {
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", count);
      return std::string(text);
    };
    throw AudioSourceError::processingFailed("Not enough free space for the converted audio: it needs " +
                                             bytes(needed) + " bytes, " + bytes(available) + " are free where " +
                                             path.parent_path().string() + " is");
  }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
  // A random (version 4) UUID in upper-case text form.
  std::random_device random;
  std::uint8_t bytes[16];
  // Four 32-bit draws fill the 16 bytes.
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(bytes + i, &word, 4);
  }
  // Sets the version nibble to 4 and the top variant bits to 10, the marks the test's filename
  // pattern checks.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string uuid;
  // Two upper-case hex digits per byte, with a dash before bytes 4, 6, 8 and 10: the 8-4-4-4-12
  // grouping.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += hex[bytes[i] >> 4];
    uuid += hex[bytes[i] & 0x0f];
  }
  // The user's temporary directory, as TMPDIR names it; whether it exists shows when
  // the file is created.
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  const std::filesystem::path directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return directory / ("voxlattice-streaming-" + uuid + ".raw");
}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                              int targetSampleRate) const {
  // Timed from here, so loadDuration covers opening, converting and mapping.
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile audioFile = AudioFile::open(file);
    const AudioFormat source = audioFile.processingFormat();
    AudioConverter::checkSourceSampleRate(source.sampleRate);
    const AudioFormat target{.sampleFormat = SampleFormat::float32,
                             .sampleRate = static_cast<double>(targetSampleRate),
                             .channelCount = 1,
                             .interleaved = false};
    // A target rate the format refuses, such as 0, is reported as an AudioSourceError before any
    // temporary file exists.
    if (!target.isValid()) {
      throw AudioSourceError::processingFailed("Invalid target sample rate " + std::to_string(targetSampleRate));
    }
    // Made before the space check because that check reads the file system through this
    // descriptor. Any throw from here on closes it in the destructor, and its name is already
    // gone.
    TemporaryFile temporary(makeTemporaryURL());
    if (!temporary.created()) {
      throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                               temporary.path().string());
    }
    checkFreeSpace(temporary.fd(), temporary.path(), audioFile.length(), source.sampleRate, target.sampleRate);
    const auto converter = Resampler::make(source, target, Resampler::Quality::standard);
    if (!converter) {
      throw AudioSourceError::processingFailed("Unsupported audio format " + source.description() +
                                               "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + shortestNumberText(source.sampleRate) + "Hz\u00d7" +
                  std::to_string(source.channelCount) + "ch \u2192 " + shortestNumberText(target.sampleRate) +
                  "Hz\u00d7" + std::to_string(target.channelCount) + "ch");
    std::int64_t tracked = 0;
    // A conversion failure is logged here and rethrown as it is; the outer handlers decide whether
    // it gets wrapped.
    try {
      tracked = streamConvert(audioFile, *converter, temporary.fd());
    } catch (const std::exception& e) {
      logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
      throw;
    }
    // Flushed before sizing and mapping, so a write error the system reports only at flush still
    // fails the call.
    temporary.sync();
    struct stat info {};
    if (::fstat(temporary.fd(), &info) != 0) throw std::system_error(errno, std::generic_category());
    logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(tracked));
    DiskBackedAudioSampleSource sampleSource(
        DiskBackedAudioSampleSource::MappedData::load(temporary.fd(), temporary.path()), temporary.path());
    // A difference between frames written and frames mapped is only logged.
    if (tracked != sampleSource.sampleCount()) {
      logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(sampleSource.sampleCount()) +
                      ", tracked=" + std::to_string(tracked) + "); continuing");
    }
    const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {std::move(sampleSource), loadDuration};
  } catch (const AudioSourceError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = std::string("Streaming audio source creation failed: ") + e.what();
    logger_.error(text);
    throw AudioSourceError::processingFailed(text);
  }
}

std::int64_t AudioSourceFactory::streamConvert(AudioFile& audioFile, Resampler& converter, int fd) const {
  auto input = PcmBuffer::make(audioFile.processingFormat(), kBlockFrames);
  if (!input) throw failedToAllocateBuffer("Input", kBlockFrames);
  // Output frames one input block can produce: 48 kHz to 16 kHz gives ceil(16000 × 16384 / 48000)
  // = 5462.
  const double computed =
      std::ceil(converter.outputFormat().sampleRate * kBlockFrames / audioFile.processingFormat().sampleRate);
  // The negated comparison also refuses a NaN. An output block beyond the 32-bit range is reported
  // as an allocation failure, with its size clamped for the message.
  if (!(computed <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    throw failedToAllocateBuffer("Output", static_cast<std::int64_t>(std::min(computed, 9.0e18)));
  }
  const double capacity = std::max(computed, kMinOutputFrames);
  auto output = PcmBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
  if (!output) throw failedToAllocateBuffer("Output", static_cast<std::int64_t>(computed));

  std::int64_t tracked = 0;
  // The target is mono and non-interleaved, so plane 0 holds all output and writeOut writes frames
  // × 4 bytes from it.
  std::byte* out[] = {output->plane(0)};
  auto writeOut = [&](std::uint32_t frames) {
    if (frames == 0) return;
    writeAll(fd, output->plane(0), frames * sizeof(float));
    tracked += frames;
  };
  std::vector<const std::byte*> in;
  // One pointer per plane of the file's format; they stay valid for every block because read
  // refills the same buffer.
  for (std::uint32_t p = 0; p < input->planeCount(); ++p) in.push_back(input->plane(p));
  // Each call fills at most the output block; a MediaError becomes an AudioSourceError, which the
  // outer handler passes through unchanged.
  auto convert = [&](const std::byte* const* planes, std::uint32_t frames) {
    try {
      return converter.convert(planes, frames, out, output->frameCapacity());
    } catch (const MediaError& e) {
      throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
    }
  };
  for (;;) {
    std::uint32_t read = 0;
    try {
      read = audioFile.read(*input, kBlockFrames);
    } catch (const MediaError& e) {
      throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + e.what());
    }
    // A read of zero frames marks the end of the input.
    if (read == 0) break;
    // Whatever did not fit the output block comes out with the calls that pass no input.
    for (std::uint32_t n = convert(in.data(), read); n > 0; n = convert(in.data(), 0)) writeOut(n);
  }
  // The end of the input: flush what the rate filter still holds.
  for (std::uint32_t n = convert(nullptr, 0); n > 0; n = convert(nullptr, 0)) writeOut(n);
  return tracked;
}

}  // namespace VoxLattice
