/*
 * Tests the streaming feature pipeline of the diarizer. They check how the chunk queue slices
 * overlapping windows, the geometry of the first mel window, and resampling of other rates. They
 * check the decoder mask's warm-up across chunks and after a reset, that silence gives zero
 * features and draining reaches the last audio, and that a snapshot rollback makes later inputs
 * match a run that never took the detour.
 */
#include "speech/diarization-streaming/LSEENDFeatureProvider.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "speech/diarization-streaming/LSEENDError.h"
#include "testing/AudioFixtures.h"

namespace VoxLattice {
namespace {

// A small validated geometry in which only the delay varies. samplesPerChunk is 160 * 10 * 10 =
// 16000, melFrames is 9 * 10 + 2 * 7 + 1 = 105, and nFFT is 512, the power of two above the window
// of 400.
LSEENDMetadata metadata16k(std::int64_t convDelay = 2) {
  LSEENDMetadata m;
  m.chunkSize = 10;
  m.frameDurationSeconds = 0.1f;
  m.maxSpeakers = 4;
  m.sampleRate = 16000;
  m.maxNspks = 4;
  m.hopLength = 160;
  m.winLength = 400;
  m.nMels = 8;
  m.contextSize = 7;
  m.subsampling = 10;
  m.convDelay = convDelay;
  m.nUnits = 8;
  m.nHeads = 2;
  m.encNLayers = 1;
  m.decNLayers = 1;
  m.convKernelSize = 2;
  m.validate();
  return m;
}

std::vector<float> tone(std::size_t count, double hz, double rate = 16000, std::size_t offset = 0) {
  return voxl::testing::sineTone(hz, count, rate, 0.3f, offset);
}

std::vector<float> copyOf(const platform::ml::MLMultiArray& a) {
  return std::vector<float>(a.data<float>(), a.data<float>() + a.count());
}

TEST(StreamingChunkQueue, handsOutOverlappingWindows) {
  // The buffer starts with 2 zeros; after 10 values it holds 12, so the first window is {0,0,1..5}
  // and the next starts 4 further on, at value 3.
  StreamingChunkQueue q(4, 2, 1, 1);  // window 7, advance 4
  EXPECT_EQ(q.unread(), 2);           // left context zeros
  EXPECT_FALSE(q.popNextChunk());
  std::vector<float> values(10);
  for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  q.append(values);
  EXPECT_EQ(q.readyChunks(), 2);  // (12 - 3) / 4
  auto w = q.popNextChunk();
  ASSERT_TRUE(w);
  EXPECT_EQ(std::vector<float>(w->begin(), w->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
  auto all = q.popAllChunks();
  ASSERT_TRUE(all);
  EXPECT_EQ(std::vector<float>(all->begin(), all->end()), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
  // 8 of the 12 buffered values were advanced past, which leaves 7, 8, 9 and 10 unread.
  EXPECT_EQ(q.unread(), 4);
  q.reset();
  // A reset restores only the leading zeros, as at construction.
  EXPECT_EQ(q.buffer, (std::vector<float>{0, 0}));
}

TEST(LSEENDFeatureProvider, geometryAndFirstWindow) {
  const auto m = metadata16k();
  LSEENDFeatureProvider features(m);
  EXPECT_EQ(m.samplesPerChunk(), 16000);
  // 160 * (7 + 2 * 10) + 256 = 4576: hop times the mel context plus delay times subsampling, plus
  // half of nFFT (512 / 2).
  EXPECT_EQ(features.flushSampleCount(), 160 * (7 + 2 * 10) + 256);

  // The first window needs S + nFFT/2 - hop samples (the leading nFFT/2 zeros complete it).
  auto audio = tone(16000 + 256 - 160, 440);
  // One sample short of the 16096 the first window needs, so no chunk may be ready yet.
  features.enqueueAudio(std::span(audio).first(audio.size() - 1), std::nullopt, true);
  EXPECT_EQ(features.readyChunks(), 0);
  EXPECT_EQ(features.emitNextChunk(), nullptr);
  // The last sample is passed at the model's own rate of 16000, so it is appended without
  // resampling and completes the window.
  features.enqueueAudio(std::span(audio).last(1), 16000.0, true);
  EXPECT_EQ(features.readyChunks(), 1);
  LSEENDInput* input = features.emitNextChunk();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->melFeatures().count(), m.melFrames() * m.nMels);
  // The mel window opens with the context's zeros, then the first frame of the stream,
  // which the running mean turns into zeros too.
  auto mel = copyOf(input->melFeatures());
  // With contextSize 7 and nMels 8, the first 64 values are checked: 7 context frames plus the
  // first stream frame.
  for (std::int64_t i = 0; i < (m.contextSize + 1) * m.nMels; ++i) EXPECT_EQ(mel[static_cast<std::size_t>(i)], 0.0f);
  // Frame 12 lies well inside the tone, so mean removal must leave it non-zero.
  EXPECT_NE(mel[static_cast<std::size_t>((m.contextSize + 5) * m.nMels)], 0.0f);
  EXPECT_EQ(features.emitNextChunk(), nullptr);

  // An empty piece at another rate appends nothing.
  EXPECT_EQ(features.enqueueAudio({}, 44100.0, true), 0);
  // Audio at another rate is resampled to the model's.
  auto at8k = tone(8000, 440, 8000);
  // One second at 8 kHz should become about 16000 model-rate samples; a tolerance of 2 allows for
  // the resampler's rounding.
  EXPECT_NEAR(static_cast<double>(features.enqueueAudio(at8k, 8000.0, false)), 16000.0, 2.0);
}

TEST(LSEENDFeatureProvider, decoderMaskCarriesTheWarmupAcrossChunks) {
  struct Case {
    std::int64_t convDelay;
    std::vector<std::int64_t> warmups;  // per chunk
  };
  // With chunkSize 10, a delay of 2 masks 2 rows of the first chunk. A delay of 12 masks all 10
  // rows of chunk one and 2 of chunk two. A delay of 0 masks nothing.
  const Case cases[] = {{2, {2, 0, 0}}, {12, {10, 2, 0}}, {0, {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.convDelay);
    LSEENDFeatureProvider features(metadata16k(c.convDelay));
    // Four seconds are four chunks' worth of samples, enough for the three chunks each case
    // checks.
    auto audio = tone(16000 * 4, 300);
    // The second round proves that reset() brings back the warm-up of a fresh stream.
    for (int round = 0; round < 2; ++round) {  // again after a reset
      features.enqueueAudio(audio, std::nullopt, false);
      for (std::int64_t expected : c.warmups) {
        LSEENDInput* input = features.emitNextChunk();
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->warmupFrames, expected);
        auto mask = copyOf(input->decoderMask());
        for (std::size_t i = 0; i < mask.size(); ++i)
          EXPECT_EQ(mask[i], i < static_cast<std::size_t>(expected) ? 0 : 1);
      }
      features.reset();
    }
  }
}

TEST(LSEENDFeatureProvider, silenceIsZeroAndDrainReachesTheLastAudio) {
  const auto m = metadata16k();
  LSEENDFeatureProvider features(m);
  std::vector<float> audio(25000, 0.0f);
  features.enqueueAudio(audio, std::nullopt, true);
  int chunks = 0;
  while (LSEENDInput* input = features.emitNextChunk()) {
    // Zero audio must give exactly zero mel values, with no floor or offset leaking in.
    for (float v : copyOf(input->melFeatures())) ASSERT_EQ(v, 0.0f);
    ++chunks;
  }
  EXPECT_EQ(chunks, 1);
  features.drainRightContextWithSilence(true);
  while (features.emitNextChunk()) ++chunks;
  // 25000 samples are 16 output frames; with the model's delay of 2 frames and the mel
  // context the closing silence makes 20 frames: two chunks, the second padded whole.
  EXPECT_EQ(chunks, 2);
  // After draining, nothing may be left waiting.
  EXPECT_EQ(features.readyChunks(), 0);
}

TEST(LSEENDFeatureProvider, rollbackReproducesTheInputsOfTheSameAudio) {
  const auto m = metadata16k();
  auto first = tone(20000, 300);
  auto detour = tone(30000, 2500);
  // The offset of 20000 is passed on to the tone helper, so this piece follows on from the first
  // 20000 samples.
  auto next = tone(40000, 700, 16000, 20000);

  auto run = [&](bool withDetour) {
    LSEENDFeatureProvider features(m);
    features.enqueueAudio(first, std::nullopt, true);
    std::vector<std::vector<float>> out;
    while (LSEENDInput* input = features.emitNextChunk()) out.push_back(copyOf(input->melFeatures()));
    if (withDetour) {
      auto snapshot = features.takeSnapshot();
      features.enqueueAudio(detour, std::nullopt, true);
      while (LSEENDInput* input = features.emitNextChunk()) {
        input->state().encRetScale.setValue(0, 42.0);  // as a prediction would change it
      }
      // Restores the state captured before the detour. The detour's audio and the 42 written into
      // the state must both vanish.
      features.rollback(std::move(snapshot), false);
    }
    features.enqueueAudio(next, std::nullopt, true);
    while (LSEENDInput* input = features.emitNextChunk()) {
      out.push_back(copyOf(input->melFeatures()));
      out.push_back(copyOf(input->decoderMask()));
      // The state value is compared too, so a 42 left over from the detour would make the runs
      // differ.
      out.push_back({static_cast<float>(input->state().encRetScale.value(0))});
    }
    return out;
  };
  // The run without a detour is the reference; every mel window, mask and state value must match
  // it exactly.
  EXPECT_EQ(run(true), run(false));
}

}  // namespace
}  // namespace VoxLattice
