/*
 * Defines the Sortformer presets and the two ways a configuration is checked. Each preset is a
 * function-local static built on first use from designated initializers, so any field it does not
 * name keeps the struct's default. validate() checks the rules in a fixed order and throws at the
 * first broken one through the local fail(). clamped() instead rebuilds a default configuration,
 * copies the settable fields across and adjusts three of them. It uses 64-bit arithmetic so that
 * extreme int inputs neither overflow nor wrap.
 */
#include "speech/foundation/SortformerConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "speech/foundation/SortformerError.h"

namespace VoxLattice {

using ModelNames::Sortformer::Variant;

// Presets that differ only in modelVariant count as compatible here, such as fastV2 and fastV2_1.
// So do two splits of the same 112 mel frames, for example chunkLen 7 with right context 6 against
// 6 with 7.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

// The fast presets: 0.48 s core and 0.56 s look-ahead per chunk.
const SortformerConfig& SortformerConfig::defaultConfig() {
  // Equal in value to fastV2_1() but a separate object, so the two references never alias.
  static const SortformerConfig config{.modelVariant = Variant::fastV2_1};
  return config;
}
const SortformerConfig& SortformerConfig::fastV2() {
  static const SortformerConfig config{.modelVariant = Variant::fastV2};
  return config;
}
const SortformerConfig& SortformerConfig::fastV2_1() {
  static const SortformerConfig config{.modelVariant = Variant::fastV2_1};
  return config;
}

// The balanced presets keep the fast chunk geometry with a FIFO as long as the cache.
const SortformerConfig& SortformerConfig::balancedV2() {
  // The update period of 144 lies inside the allowed range of chunkLen 6 to fifoLen + chunkLen =
  // 194.
  static const SortformerConfig config{
      .modelVariant = Variant::balancedV2, .fifoLen = 188, .spkcacheLen = 188, .spkcacheUpdatePeriod = 144};
  return config;
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
  static const SortformerConfig config{
      .modelVariant = Variant::balancedV2_1, .fifoLen = 188, .spkcacheLen = 188, .spkcacheUpdatePeriod = 144};
  return config;
}

// The high-context presets: 27.2 s core and 3.2 s look-ahead per chunk.
const SortformerConfig& SortformerConfig::highContextV2() {
  // The update period equals chunkLen, the lowest value validate() accepts; the upper bound here
  // is 40 + 340 = 380.
  static const SortformerConfig config{.modelVariant = Variant::highContextV2,
                                       .chunkLen = 340,
                                       .chunkLeftContext = 1,
                                       .chunkRightContext = 40,
                                       .fifoLen = 40,
                                       .spkcacheLen = 188,
                                       .spkcacheUpdatePeriod = 340};
  return config;
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
  static const SortformerConfig config{.modelVariant = Variant::highContextV2_1,
                                       .chunkLen = 340,
                                       .chunkLeftContext = 1,
                                       .chunkRightContext = 40,
                                       .fifoLen = 40,
                                       .spkcacheLen = 188,
                                       .spkcacheUpdatePeriod = 340};
  return config;
}

}  // namespace VoxLattice

namespace VoxLattice {

namespace {

// Sizes of the model inputs and of int32 length fields must stay within 32 bits.
constexpr std::int64_t kMaxArrayElements = std::numeric_limits<std::int32_t>::max();

// Every rule failure goes through here, so each message reads "<rule> (got <value>)" after the
// configuration-error prefix.
[[noreturn]] void fail(const std::string& rule, const std::string& value) {
  throw SortformerError::configurationError(rule + " (got " + value + ")");
}

// Uses default stream formatting with six significant digits, so NaN prints as "nan" and 1e30f as
// "1e+30".
std::string text(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void requireAtLeast(const char* name, std::int64_t value, std::int64_t minimum) {
  if (value < minimum) fail(std::string(name) + " must be at least " + std::to_string(minimum), std::to_string(value));
}

void requireEqual(const char* name, int value, int expected, const char* why) {
  if (value != expected)
    fail(std::string(name) + " must be " + std::to_string(expected) + " (" + why + ")", std::to_string(value));
}

void requireFinite(const char* name, float value) {
  if (!std::isfinite(value)) fail(std::string(name) + " must be finite", text(value));
}

// The product is formed in double, so a huge but finite rate is caught by the comparison rather
// than overflowing. With the defaults the budget is 47, so the weak rate gives 1.5 * 47 = 70.5.
void requireBoostRate(const char* name, float rate, std::int64_t perSpeakerBudget) {
  requireFinite(name, rate);
  if (rate < 0.0f) fail(std::string(name) + " must not be negative", text(rate));
  if (static_cast<double>(rate) * static_cast<double>(perSpeakerBudget) >= static_cast<double>(kMaxArrayElements))
    fail(std::string(name) + " times the per-speaker cache budget must fit a 32-bit count", text(rate));
}

}  // namespace

void SortformerConfig::validate() const {
  // numSpeakers is checked first because the cache minimum and the integer division for the
  // per-speaker budget below both depend on it being at least 1.
  requireAtLeast("numSpeakers", numSpeakers, 1);
  requireAtLeast("preEncoderDims", preEncoderDims, 1);
  requireAtLeast("subsamplingFactor", subsamplingFactor, 1);
  requireAtLeast("chunkLen", chunkLen, 1);
  requireAtLeast("chunkLeftContext", chunkLeftContext, 0);
  requireAtLeast("chunkRightContext", chunkRightContext, 0);
  requireAtLeast("fifoLen", fifoLen, 0);
  requireAtLeast("spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk, 0);
  const std::int64_t speakers = numSpeakers;
  // With the defaults this is (3 + 1) * 4 = 16, against the preset cache of 188.
  const std::int64_t minimumCache = (static_cast<std::int64_t>(spkcacheSilFramesPerSpk) + 1) * speakers;
  if (spkcacheLen < minimumCache)
    fail("spkcacheLen must be at least (spkcacheSilFramesPerSpk + 1) * numSpeakers = " + std::to_string(minimumCache),
         std::to_string(spkcacheLen));
  // Widened to 64 bits before adding, so fifoLen and chunkLen near INT_MAX cannot wrap; the
  // defaults give 40 + 6 = 46.
  const std::int64_t longestPeriod = static_cast<std::int64_t>(fifoLen) + chunkLen;
  if (spkcacheUpdatePeriod < chunkLen || spkcacheUpdatePeriod > longestPeriod)
    fail("spkcacheUpdatePeriod must lie between chunkLen (" + std::to_string(chunkLen) + ") and fifoLen + chunkLen (" +
             std::to_string(longestPeriod) + ")",
         std::to_string(spkcacheUpdatePeriod));
  requireEqual("sampleRate", sampleRate, 16000, "the rate of the log-mel front end");
  requireEqual("melWindow", melWindow, 400, "the window of the log-mel front end");
  requireEqual("melStride", melStride, 160, "the hop of the log-mel front end");
  requireEqual("melFeatures", melFeatures, 128, "the bands of the log-mel front end");
  requireFinite("silenceThreshold", silenceThreshold);
  // Written as a negated conjunction so that NaN, which fails both comparisons, is rejected as
  // well.
  if (!(predScoreThreshold > 0.0f && predScoreThreshold <= 1.0f))
    fail("predScoreThreshold must lie in (0, 1]", text(predScoreThreshold));
  requireFinite("scoresBoostLatest", scoresBoostLatest);
  // Integer division: 188 / 4 = 47 slots per speaker.
  const std::int64_t budget = spkcacheLen / speakers;
  requireBoostRate("strongBoostRate", strongBoostRate, budget);
  requireBoostRate("weakBoostRate", weakBoostRate, budget);
  requireBoostRate("minPosScoresRate", minPosScoresRate, budget);
  // The compression ranks flattened positions speaker * rows + row over at most
  // spkcacheLen + spkcacheUpdatePeriod cached rows plus the silence slots; maxIndex marks
  // unfilled slots and must lie beyond all of them.
  const std::int64_t positions =
      (static_cast<std::int64_t>(spkcacheLen) + spkcacheUpdatePeriod + spkcacheSilFramesPerSpk) * speakers;
  // With the defaults, (188 + 31 + 3) * 4 = 888, well below 99999.
  if (positions >= maxIndex)
    fail("(spkcacheLen + spkcacheUpdatePeriod + spkcacheSilFramesPerSpk) * numSpeakers must stay below maxIndex (" +
             std::to_string(maxIndex) + ")",
         std::to_string(positions));
  // For example, the high-context presets give (340 + 1 + 40) * 8 = 3048 frames, times 128 bands =
  // 390144 values.
  const std::int64_t chunkFrames =
      (static_cast<std::int64_t>(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
  if (chunkFrames * melFeatures > kMaxArrayElements)
    fail(
        "the chunk input ((chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor * melFeatures values) "
        "must fit a 32-bit count",
        std::to_string(chunkFrames * melFeatures));
  // FIFO plus one chunk, the cache and one update period of rows; with the defaults, 46 + 188 + 31
  // = 265 rows times 512 = 135680 values.
  const std::int64_t stateRows = longestPeriod + spkcacheLen + spkcacheUpdatePeriod;
  if (stateRows * preEncoderDims > kMaxArrayElements)
    fail("the FIFO and cache arrays (rows * preEncoderDims values) must fit a 32-bit count",
         std::to_string(stateRows * preEncoderDims));
}

SortformerConfig SortformerConfig::clamped(const SortformerConfig& settings) {
  SortformerConfig config;  // fixed fields at their constants
  config.modelVariant = settings.modelVariant;
  config.chunkLeftContext = settings.chunkLeftContext;
  config.chunkRightContext = settings.chunkRightContext;
  config.fifoLen = settings.fifoLen;
  config.spkcacheSilFramesPerSpk = settings.spkcacheSilFramesPerSpk;
  config.debugMode = settings.debugMode;
  config.silenceThreshold = settings.silenceThreshold;
  config.predScoreThreshold = settings.predScoreThreshold;
  config.scoresBoostLatest = settings.scoresBoostLatest;
  config.strongBoostRate = settings.strongBoostRate;
  config.weakBoostRate = settings.weakBoostRate;
  config.minPosScoresRate = settings.minPosScoresRate;

  // In 64 bits, then back into int range, so that no argument overflows.
  auto toInt = [](std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  // chunkLen is clamped first because both the update-period bounds below use the clamped value.
  config.chunkLen = std::max(1, settings.chunkLen);
  // Uses the fixed speaker count 4 because numSpeakers always takes its default here; a silence
  // count of INT_MAX gives 2^31 * 4, which toInt reduces to INT_MAX.
  const std::int64_t minimumCache = (static_cast<std::int64_t>(settings.spkcacheSilFramesPerSpk) + 1) * 4;
  config.spkcacheLen = toInt(std::max<std::int64_t>(settings.spkcacheLen, minimumCache));
  // Only chunkLen, spkcacheLen and spkcacheUpdatePeriod are adjusted. A negative fifoLen or
  // context passes through unchanged and is left for validate().
  const std::int64_t longestPeriod = static_cast<std::int64_t>(settings.fifoLen) + config.chunkLen;
  // The lower bound is applied last, so chunkLen wins whenever fifoLen + chunkLen falls below it.
  // For example, chunk 6, FIFO 40 and period 100 give min(46, 100) = 46, while period 2 gives
  // max(6, 2) = 6.
  config.spkcacheUpdatePeriod = toInt(
      std::max<std::int64_t>(config.chunkLen, std::min<std::int64_t>(longestPeriod, settings.spkcacheUpdatePeriod)));
  return config;
}

}  // namespace VoxLattice
