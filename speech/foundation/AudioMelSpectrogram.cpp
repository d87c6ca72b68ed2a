/*
 * Turns float audio into log-mel spectrograms. The constructor validates the sizes, builds a Hann
 * window and a triangular Slaney-scale mel filterbank, and flattens the filterbank with each
 * band's non-zero bin range. computeFlat and computeFlatTransposed frame the audio with implicit
 * zero padding and optional pre-emphasis, take power spectra kGroup frames at a time, apply the
 * banded filterbank and log compression, and write band-major or frame-major output rounded up to
 * padTo frames. compute is a plainer per-frame path without centring padding or pre-emphasis. The
 * compute methods write member scratch buffers, so one instance should not run calls concurrently.
 */
#include "speech/foundation/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/dsp/RealFft.h"
#include "platform/dsp/Vector.h"

namespace VoxLattice {

namespace {

// Single-precision constants, as the models' own front ends compute them: 2 pi is the
// float one unit in the last place below the correctly rounded value; the Slaney scale
// is linear below 1000 Hz with f_sp = 200/3 and logarithmic above with step ln(6.4)/27,
// and its break in mels, 1000 / f_sp, comes out as 15.000001 in float.
constexpr float kTwoPi = 6.283185f;
const float kFSp = 200.0f / 3.0f;
constexpr float kMinLogHz = 1000.0f;
const float kMinLogMel = kMinLogHz / kFSp;
const float kLogStep = std::log(6.4f) / 27.0f;

// e.g. 500 Hz is 7.5 mel on the linear part, 1000 Hz is kMinLogMel, and 6400 Hz is kMinLogMel +
// 27, about 42, since ln(6.4) / kLogStep is 27; melToHz inverts both parts.
float hzToMel(float hz) { return hz >= kMinLogHz ? kMinLogMel + std::log(hz / kMinLogHz) / kLogStep : hz / kFSp; }
float melToHz(float mel) {
  return mel >= kMinLogMel ? kMinLogHz * std::exp(kLogStep * (mel - kMinLogMel)) : kFSp * mel;
}

// Throws invalid_argument with the message "AudioMelSpectrogram: <text> (got <value>)".
void require(bool rule, const char* text, long value) {
  if (!rule)
    throw std::invalid_argument(std::string("AudioMelSpectrogram: ") + text + " (got " + std::to_string(value) + ")");
}

// Rounds a positive count up to a multiple: 101 becomes 104 for multiple 8, while 16 stays 16.
// Callers only pass counts of at least 1.
int roundUpTo(int frames, int multiple) { return ((frames - 1) / multiple + 1) * multiple; }

}  // namespace

// A padTo below 1 is treated as 1, so the frame count is then not rounded up; fMin is fixed at 0
// and fMax at the Nyquist frequency.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(sampleRate) / 2.0f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(1, padTo)),
      windowPeriodic_(windowPeriodic) {
  require(sampleRate >= 1, "sampleRate must be at least 1", sampleRate);
  require(nMels >= 0, "nMels must not be negative", nMels);
  require(nFFT >= 0, "nFFT must not be negative", nFFT);
  require(hopLength >= 1, "hopLength must be at least 1", hopLength);
  require(winLength >= 0, "winLength must not be negative", winLength);
  require(winLength <= nFFT, "winLength must not exceed nFFT", winLength);
  // A symmetric Hann window divides by winLength - 1, so a length of 1 would divide by zero; a
  // periodic window divides by winLength.
  require(windowPeriodic || winLength != 1, "a symmetric window needs winLength of at least 2", winLength);

  hannWindow_ = createHannWindow(winLength, windowPeriodic);
  melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
  // Power spectra have nFFT / 2 + 1 bins, e.g. 201 for nFFT 400.
  const int bins = nFFT / 2 + 1;
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins));
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // Each triangle covers a few bins; the product skips the zeros around it, which
    // add nothing to the sum.
    int first = 0;
    while (first < bins && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
    int last = bins;
    while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
    bandStart_.push_back(first);
    bandEnd_.push_back(last);
  }
  // With nFFT 0 there is no transform; computeGroup and compute then treat every power spectrum as
  // zeros.
  if (nFFT > 0) fftSetup_ = std::make_unique<platform::dsp::RealFft>(static_cast<std::size_t>(nFFT));
  frame_.assign(static_cast<std::size_t>(nFFT), 0.0f);
  powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
  // Scratch for one group: power stored bin by bin with kGroup frames side by side, and nMels
  // bands by kGroup frames.
  groupPower_.assign(static_cast<std::size_t>(bins) * kGroup, 0.0f);
  groupBands_.assign(static_cast<std::size_t>(nMels) * kGroup, 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  std::vector<float> window(static_cast<std::size_t>(length));
  // Periodic windows divide by length and symmetric ones by length - 1. For length 4 that gives 0,
  // 0.5, 1, 0.5 periodic and 0, 0.75, 0.75, 0 symmetric.
  const auto denominator = static_cast<float>(periodic ? length : length - 1);
  for (int n = 0; n < length; ++n) {
    window[static_cast<std::size_t>(n)] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / denominator));
  }
  return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
  const float melLow = hzToMel(fMin);
  const float melHigh = hzToMel(fMax);
  std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
  // nMels + 2 edges are spaced evenly in mel from fMin to fMax, so band m rises from edge m, peaks
  // at edge m + 1 and falls to edge m + 2.
  for (int i = 0; i < nMels + 2; ++i) {
    edges[static_cast<std::size_t>(i)] =
        melToHz(melLow + static_cast<float>(i) * (melHigh - melLow) / static_cast<float>(nMels + 1));
  }
  const int bins = nFFT / 2 + 1;
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    // Bin k lies at k * sampleRate / nFFT Hz, e.g. 40 Hz apart for 16 kHz and nFFT 400.
    binHz[static_cast<std::size_t>(k)] =
        static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                             std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (std::size_t m = 0; m < filterbank.size(); ++m) {
    const float left = edges[m], centre = edges[m + 1], right = edges[m + 2];
    const float norm = 2.0f / (right - left);  // unit area over frequency
    for (std::size_t k = 0; k < binHz.size(); ++k) {
      const float q = binHz[k];
      // A bin exactly on the centre falls into the second branch and gets the full height norm;
      // bins outside [left, right] stay 0.
      if (left <= q && q < centre) {
        filterbank[m][k] = norm * (q - left) / (centre - left);
      } else if (centre <= q && q <= right) {
        filterbank[m][k] = norm * (right - q) / (right - centre);
      }
    }
  }
  return filterbank;
}

// Returns a copy of the rows, not the flattened form the computation uses.
std::vector<std::vector<float>> AudioMelSpectrogram::getFilterbank() const { return melFilterbank_; }

float* AudioMelSpectrogram::loadFrame(const Signal& signal, long t) {
  // Frames are built in the transform's own input buffer when a valid transform exists, and in
  // frame_ otherwise.
  float* frame = fftSetup_ && fftSetup_->isValid() ? fftSetup_->inputBuffer() : frame_.data();
  // Centres a window shorter than nFFT: nFFT 512 and winLength 400 leave 56 zeros on each side.
  const long offset = (nFFT_ - winLength_) / 2;
  // The frame reads padded positions [start, start + winLength); the padded signal is
  // `pad` zeros, the (pre-emphasised) audio, `pad` zeros, and is never built as a whole.
  const long start = t * hopLength_ + offset;
  const long length = static_cast<long>(signal.audio.size()) + 2 * signal.pad;
  const long count = std::min(length - start, static_cast<long>(winLength_));
  // Audio positions covered: [first, last) in the audio's own indices.
  const long first = std::max(start - signal.pad, 0L);
  const long last = std::min(start + count - signal.pad, static_cast<long>(signal.audio.size()));
  // A window lying wholly in padding or past the end, as when expectedFrameCount exceeds the
  // audio, becomes an all-zero frame.
  if (count <= 0 || first >= last) {
    std::memset(frame, 0, static_cast<std::size_t>(nFFT_) * sizeof(float));
    return frame;
  }
  // Zero what the audio does not cover: the centring margins, and any part of the
  // window that lies in the padding (first + pad - start < count <= winLength).
  const long coveredBegin = offset + (first + signal.pad - start);
  const long coveredEnd = offset + (last + signal.pad - start);
  std::memset(frame, 0, static_cast<std::size_t>(coveredBegin) * sizeof(float));
  std::memset(frame + coveredEnd, 0, static_cast<std::size_t>(nFFT_ - coveredEnd) * sizeof(float));
  float* out = frame + offset + (first + signal.pad - start);  // window position of audio[first]
  const float* window = hannWindow_.data() + (first + signal.pad - start);
  const float* audio = signal.audio.data();
  const auto count2 = static_cast<std::size_t>(last - first);
  if (signal.preemph == 0.0f) {
    platform::dsp::multiply(audio + first, window, out, count2);
    return frame;
  }
  // y[i] = x[i] - preemph * x[i - 1], with the sample before the audio for i = 0.
  const float previous = first == 0 ? signal.lastAudioSample : audio[first - 1];
  out[0] = (audio[first] - signal.preemph * previous) * window[0];
  for (std::size_t j = 1; j < count2; ++j) {
    out[j] =
        (audio[first + static_cast<long>(j)] - signal.preemph * audio[first + static_cast<long>(j) - 1]) * window[j];
  }
  return frame;
}

void AudioMelSpectrogram::computeGroup(const Signal& signal, long first, int count, float* bands,
                                       std::size_t bandStride) {
  const std::size_t bins = powerSpec_.size();
  // Power spectra of up to kGroup frames, interleaved by bin: power[k * kGroup + f].
  const bool transform = fftSetup_ && fftSetup_->isValid();
  // Slots f >= count, and every slot when there is no valid transform, are zeroed so that the
  // product below gives 0 for them instead of stale values.
  for (int f = 0; f < kGroup; ++f) {
    if (f < count && transform) {
      loadFrame(signal, first + f);
      // Writes the power spectrum with stride kGroup, into column f of the interleaved block.
      fftSetup_->powerSpectrumOfInput(groupPower_.data() + f, kGroup);
    } else {
      for (std::size_t k = 0; k < bins; ++k) groupPower_[k * kGroup + static_cast<std::size_t>(f)] = 0.0f;
    }
  }
  // The filterbank as one matrix-by-vector product per frame over each band's non-zero
  // bins, the frames of the group side by side.
  platform::dsp::bandedTimesBlock(melFilterbankFlat_.data(), bins, bandStart_.data(), bandEnd_.data(),
                                  static_cast<std::size_t>(nMels_), groupPower_.data(), kGroup, bands, bandStride);
}

void AudioMelSpectrogram::logCompress(const float* in, float* out, std::size_t n) const {
  // Additive mode passes the floor to logAddFloor and any other mode to logMaxFloor; callers pass
  // the same pointer as in and out to compress in place.
  if (logFloorMode_ == LogFloorMode::additive) {
    platform::dsp::logAddFloor(in, logFloor_, out, n);
  } else {
    platform::dsp::logMaxFloor(in, logFloor_, out, n);
  }
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  const long n = static_cast<long>(audio.size());
  const long pad = nFFT_ / 2;
  const long padded = n + 2 * pad;
  // e.g. 16000 samples with nFFT = winLength = 400 and hop 160: padded is 16400, so frames =
  // (16400 - 400) / 160 + 1 = 101.
  const long frames = (padded - winLength_) / hopLength_ + 1;
  const auto bandCount = static_cast<std::size_t>(nMels_);
  // Empty audio, or too few samples for one window, returns one column of nMels zeros with a frame
  // count of 0 and a total of 1.
  if (frames < 1 || n == 0) return {std::vector<float>(bandCount, 0.0f), 0, 1};
  // Columns from frames up to total stay 0 and are not log-compressed; 101 frames with padTo 8
  // give a total of 104.
  const int total = roundUpTo(static_cast<int>(frames), padTo_);

  const Signal signal{audio, pad, preemph_, lastAudioSample};
  // Band-major layout: band m, frame t is out[m * total + t].
  std::vector<float> out(bandCount * static_cast<std::size_t>(total), 0.0f);
  // Groups are gathered into blocks of kBlock frames per band before they go to the band
  // rows, so that the rows (a whole output apart) are written a few cache lines at a time.
  constexpr long kBlock = 32 * kGroup;
  std::vector<float> block(bandCount * static_cast<std::size_t>(kBlock));
  for (long blockFirst = 0; blockFirst < frames; blockFirst += kBlock) {
    const long blockCount = std::min(kBlock, frames - blockFirst);
    for (long first = blockFirst; first < blockFirst + blockCount; first += kGroup) {
      const int count = static_cast<int>(std::min<long>(kGroup, blockFirst + blockCount - first));
      computeGroup(signal, first, count, block.data() + (first - blockFirst), static_cast<std::size_t>(kBlock));
    }
    // The whole block is compressed, including columns past blockCount in the last block, but only
    // the first blockCount columns are copied out.
    logCompress(block.data(), block.data(), block.size());
    for (std::size_t m = 0; m < bandCount; ++m) {
      std::copy_n(block.data() + m * static_cast<std::size_t>(kBlock), blockCount,
                  out.data() + m * static_cast<std::size_t>(total) + static_cast<std::size_t>(blockFirst));
    }
  }
  return {std::move(out), static_cast<int>(frames), total};
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount) {
  const long n = static_cast<long>(audio.size());
  // Centre padding counts frames as computeFlat does. Without it, frames must fit within the audio
  // by nFFT, with truncation toward zero: n 1000, nFFT 400 and hop 160 give 4, and n 300 still
  // gives 1 because -100 / 160 is 0.
  const long natural = paddingMode == PaddingMode::center ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
                                                          : std::max(0L, (n - nFFT_) / hopLength_ + 1);
  // expectedFrameCount overrides the natural count, and frames past the audio load as zeros.
  const long frames = expectedFrameCount ? *expectedFrameCount : natural;
  const auto bandCount = static_cast<std::size_t>(nMels_);
  if (frames < 1 || n == 0) return {std::vector<float>(bandCount, 0.0f), 0, 1};
  const int total = roundUpTo(static_cast<int>(frames), padTo_);

  // The padding mode also sets where frame 0 starts: nFFT / 2 zeros before the audio when centred,
  // none otherwise.
  const long pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  // With pre-emphasis off the audio is used as it is, and lastAudioSample plays no part.
  const Signal signal{audio, pad, preemph_, lastAudioSample};
  // Frame-major layout: frame t, band m is out[t * nMels + m], and rows past frames stay 0.
  std::vector<float> out(bandCount * static_cast<std::size_t>(total), 0.0f);
  for (long first = 0; first < frames; first += kGroup) {
    const int count = static_cast<int>(std::min<long>(kGroup, frames - first));
    computeGroup(signal, first, count, groupBands_.data(), kGroup);
    // All kGroup columns are compressed, but only the first count are transposed out.
    logCompress(groupBands_.data(), groupBands_.data(), groupBands_.size());
    for (int f = 0; f < count; ++f) {
      float* row = out.data() + static_cast<std::size_t>(first + f) * bandCount;
      for (std::size_t m = 0; m < bandCount; ++m) row[m] = groupBands_[m * kGroup + static_cast<std::size_t>(f)];
    }
  }
  return {std::move(out), static_cast<int>(frames), total};
}

std::pair<std::vector<std::vector<std::vector<float>>>, int> AudioMelSpectrogram::compute(
    const std::vector<float>& audio) {
  const long n = static_cast<long>(audio.size());
  // There is no centring padding here: 300 samples with winLength 400 and hop 160 still give one
  // frame, because -100 / 160 truncates to 0; the missing samples read as 0.
  const long frames = (n - winLength_) / hopLength_ + 1;
  if (frames <= 0) return {{}, 0};
  const auto bandCount = static_cast<std::size_t>(nMels_);
  std::vector<std::vector<float>> rows(bandCount, std::vector<float>(static_cast<std::size_t>(frames)));
  const std::size_t bins = powerSpec_.size();
  for (long t = 0; t < frames; ++t) {
    // The window starts at frame[0] instead of being centred in nFFT as in loadFrame, and no
    // pre-emphasis is applied.
    std::vector<float> frame(static_cast<std::size_t>(nFFT_), 0.0f);
    for (long j = 0; j < winLength_ && t * hopLength_ + j < n; ++j) {
      frame[static_cast<std::size_t>(j)] =
          audio[static_cast<std::size_t>(t * hopLength_ + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    std::vector<float> power(bins, 0.0f);
    if (fftSetup_ && fftSetup_->isValid()) fftSetup_->powerSpectrum(frame.data(), power.data());
    std::vector<float> bands(bandCount);
    for (std::size_t m = 0; m < bandCount; ++m) {
      // A full dot product over every bin of the band's row, not over the banded range.
      bands[m] = platform::dsp::dot(melFilterbank_[m].data(), power.data(), std::min(melFilterbank_[m].size(), bins));
    }
    logCompress(bands.data(), bands.data(), bandCount);
    for (std::size_t m = 0; m < bandCount; ++m) rows[m][static_cast<std::size_t>(t)] = bands[m];
  }
  // The rows are wrapped in a single outer element, giving a [1][nMels][frames] result alongside
  // the frame count.
  return {{std::move(rows)}, static_cast<int>(frames)};
}

}  // namespace VoxLattice
