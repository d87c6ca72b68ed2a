/*
 * Turns the caller's exact, minimum and maximum speaker counts into a range clamped to the
 * embedding count and raised to at least 1. It warns when the requested minimum ends up above the
 * maximum, and logs the resolved range at debug level.
 */
#include "speech/diarization-offline/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

namespace {

// A function-local static, built on first use and shared by every call to resolve.
const AppLogger& logger() {
  static const AppLogger instance{"SpeakerCountConstraints"};
  return instance;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
  // An exact count replaces both bounds. A missing minimum defaults to 1 and a missing maximum to
  // numEmbeddings.
  const std::int64_t rawMin = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  const std::int64_t rawMax = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
  // The bounds are cut to numEmbeddings before being raised to 1. For example, 0 embeddings with a
  // minimum of 2 gives lo = hi = 0, and both bounds become 1.
  const std::int64_t lo = std::min(rawMin, numEmbeddings);
  const std::int64_t hi = std::min(rawMax, numEmbeddings);

  SpeakerCountConstraints result;
  result.minSpeakers = std::max<std::int64_t>(1, lo);
  result.maxSpeakers = std::max<std::int64_t>(1, hi);
  // The unraised lo is compared with the raised maximum. For resolve(10, none, 5, 3), lo = 5 > 3,
  // so the minimum becomes 3. A lo of 0 or below never warns.
  if (lo > result.maxSpeakers) {
    logger().warning("minSpeakers (" + std::to_string(result.minSpeakers) + ") > maxSpeakers (" +
                     std::to_string(result.maxSpeakers) + "); clamping minSpeakers to " +
                     std::to_string(result.maxSpeakers));
    result.minSpeakers = result.maxSpeakers;
  }
  // The exact count is set whenever the range collapses to one value, including after clamping.
  if (result.minSpeakers == result.maxSpeakers) result.numSpeakers = result.minSpeakers;
  logger().debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(result.minSpeakers) + ", max=" + std::to_string(result.maxSpeakers));
  return result;
}

}  // namespace VoxLattice
