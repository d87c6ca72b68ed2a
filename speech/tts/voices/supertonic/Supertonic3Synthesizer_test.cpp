/*
 * Checks the synthesizer end to end against a model repository and voice style written by the test
 * builders into a temporary cache, with a seeded random source so the latent noise is
 * reproducible. The tests cover how speed and the predicted duration set the number of samples,
 * and that the denoising steps end at the same audio whatever the seed. They also check the exact
 * errors for negative steps, short styles, an unknown language and unusable durations, and
 * reshape's pass-through and conversion.
 */
#include "speech/tts/voices/supertonic/Supertonic3Synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3MultiArray.h"
#include "testing/ErrorText.h"
#include "testing/SeededUniform.h"
#include "testing/Supertonic3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

Supertonic3LatentSampler::RandomSource seededSource(std::uint32_t seed) { return voxl::testing::seededUniform(seed); }

// Each Voice owns its own temporary cache: it writes the repository under "supertonic-3", loads
// the store on the CPU, maps each indexer position to itself and loads a default style written
// next to it.
struct Voice {
  voxl::testing::TempDir cache;
  std::shared_ptr<Supertonic3ModelStore> store;
  std::unique_ptr<Supertonic3Synthesizer> synthesizer;
  Supertonic3VoiceStyle style;

  explicit Voice(const voxl::testing::Supertonic3RepositorySpec& layout = {}) {
    voxl::testing::writeSupertonic3Repository(cache.path() / "supertonic-3", layout);
    store = std::make_shared<Supertonic3ModelStore>(cache.path(), MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    std::vector<std::int64_t> indexer(static_cast<size_t>(layout.indexerSize));
    std::iota(indexer.begin(), indexer.end(), 0);
    synthesizer = std::make_unique<Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(indexer));
    style = Supertonic3VoiceStyle::load(voxl::testing::writeSupertonic3VoiceStyle(cache.path() / "style.json", {}));
  }
};

// Returns the kind of Supertonic3Error the call throws and, when asked, its message.
Supertonic3Error::Kind synthKindOf(const std::function<void()>& call, std::string* message = nullptr) {
  return voxl::testing::thrownKind<Supertonic3Error>(call, message);
}

TEST(Supertonic3Synthesizer, reachesTheTextsTargetAfterTheLastStepWhateverTheNoise) {
  Voice voice;
  // "<en>Hi.</en>": 12 characters, 0.6 s predicted, 0.6 / 1.05 s spoken.
  const auto first = voice.synthesizer->infer("Hi", "en", voice.style, 8, 1.05f, seededSource(1));
  const auto second = voice.synthesizer->infer("Hi", "en", voice.style, 8, 1.05f, seededSource(2));
  // Computed the way infer does it, float division then a double multiply and truncation, so the
  // expected count rounds exactly as the cut does.
  const auto expectedSamples = static_cast<size_t>(static_cast<double>(0.6f / 1.05f) * 44100);
  ASSERT_EQ(first.samples.size(), expectedSamples);
  EXPECT_FLOAT_EQ(first.duration, static_cast<float>(expectedSamples / 44100.0));
  // Seeds 1 and 2 give different noise yet identical samples after 8 steps.
  EXPECT_EQ(first.samples, second.samples);

  // The tone is set by the target, 1e-5 x the sum of the ids: a latent that ended
  // anywhere else would sound at another frequency.
  double sum = 0;
  for (const char c : std::string("<en>Hi.</en>")) sum += c;
  const double omega = 2 * M_PI * (220 + 1000 * (sum * 1e-5)) / 44100;
  for (size_t i : {1u, 100u, 5000u}) EXPECT_NEAR(first.samples[i], 0.5 * std::sin(omega * i), 2e-3) << i;

  // With no steps the noise itself reaches the vocoder.
  const auto noisyA = voice.synthesizer->infer("Hi", "en", voice.style, 0, 1.05f, seededSource(1));
  const auto noisyB = voice.synthesizer->infer("Hi", "en", voice.style, 0, 1.05f, seededSource(2));
  // With zero steps the output depends on the seed and differs from the denoised result.
  EXPECT_NE(noisyA.samples, noisyB.samples);
  EXPECT_NE(noisyA.samples, first.samples);
}

TEST(Supertonic3Synthesizer, scalesDurationsBySpeed) {
  Voice voice;
  const auto at = [&](float speed) {
    return voice.synthesizer->infer("Hi", "en", voice.style, 1, speed, seededSource(3)).samples.size();
  };
  // Speed 2 halves 0.6 s; speeds 0 and -1 both hit the 0.05 divisor, 12 s; speed 100 gives 0.006
  // s, raised to 0.05 s, 2205 samples.
  EXPECT_EQ(at(2.0f), static_cast<size_t>(static_cast<double>(0.6f / 2.0f) * 44100));
  EXPECT_EQ(at(0.0f), static_cast<size_t>(static_cast<double>(0.6f / 0.05f) * 44100));
  EXPECT_EQ(at(-1.0f), at(0.0f));
  EXPECT_EQ(at(100.0f), static_cast<size_t>(static_cast<double>(0.05f) * 44100));  // raised to 0.05 s
}

TEST(Supertonic3Synthesizer, refusesBadStepsStylesAndDurations) {
  Voice voice;
  std::string message;
  EXPECT_EQ(synthKindOf([&] { voice.synthesizer->infer("Hi", "en", voice.style, -1, 1.0f); }, &message),
            Supertonic3Error::Kind::inferenceFailed);
  EXPECT_EQ(message, "Supertonic3 vector_estimator inference failed: step count must not be negative (got -1)");

  Supertonic3VoiceStyle shortStyle = voice.style;
  // One value short of 50 x 256 = 12800 makes the style array fail to build, reported under stage
  // "tensor".
  shortStyle.ttlValues.pop_back();
  EXPECT_EQ(synthKindOf([&] { voice.synthesizer->infer("Hi", "en", shortStyle, 8, 1.0f); }, &message),
            Supertonic3Error::Kind::invalidTensorShape);
  EXPECT_EQ(message.rfind("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 (", 0), 0u)
      << message;

  // Upper-case "EN" is not accepted where "en" is.
  EXPECT_EQ(synthKindOf([&] { voice.synthesizer->infer("Hi", "EN", voice.style, 8, 1.0f); }),
            Supertonic3Error::Kind::unsupportedLanguage);

  // 12 characters x 1e38 s overflows single precision.
  Voice endless({.secondsPerCharacter = 1e38f});
  EXPECT_EQ(synthKindOf([&] { endless.synthesizer->infer("Hi", "en", endless.style, 8, 1.0f); }, &message),
            Supertonic3Error::Kind::inferenceFailed);
  EXPECT_EQ(message, "Supertonic3 duration_predictor inference failed: predicted duration inf s is not usable");
  // 1e5 s per character gives 1.2e6 s, finite but over 2^31 - 1 samples at 44100 Hz.
  Voice hours({.secondsPerCharacter = 1e5f});
  EXPECT_EQ(synthKindOf([&] { hours.synthesizer->infer("Hi", "en", hours.style, 8, 1.0f); }, &message),
            Supertonic3Error::Kind::inferenceFailed);
  EXPECT_EQ(message, "Supertonic3 duration_predictor inference failed: predicted duration 1.2e+06 s is not usable");
}

TEST(Supertonic3Synthesizer, reshapePassesMatchingLatentsOnAndConvertsOthers) {
  MLMultiArray same({1, 2, 3}, MLMultiArrayDataType::float32);
  // A contiguous Float32 array of the right shape comes back as the very same array.
  EXPECT_TRUE(Supertonic3Synthesizer::reshape(same, {1, 2, 3}).isSameArray(same));

  MLMultiArray half({1, 6}, MLMultiArrayDataType::float16);
  half.setValue(5, 1.5);
  // A float16 array with the same six elements is converted to Float32 in the new shape, keeping
  // element 5's value.
  const MLMultiArray converted = Supertonic3Synthesizer::reshape(half, {1, 2, 3});
  EXPECT_EQ(converted.shape(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(converted.dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(converted.value(5), 1.5);

  try {
    // Five elements cannot fill [1, 2, 3], so the count check throws before any conversion.
    Supertonic3Synthesizer::reshape(MLMultiArray({5}, MLMultiArrayDataType::float32), {1, 2, 3});
    ADD_FAILURE() << "accepted";
  } catch (const Supertonic3Error& error) {
    EXPECT_STREQ(error.what(), "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 2, 3], got count=5");
  }
}

}  // namespace
}  // namespace VoxLattice
