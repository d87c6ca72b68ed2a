/*
 * Turns window-local speaker activity into global timed speaker turns. buildSegments places every
 * window frame on one global frame grid by its offset and lets each local speaker vote for its
 * cluster. It sets each grid frame's speaker count from the rounded mean weight sum of the window
 * frames that land there, then keeps that many of the most-voted clusters active. Runs of active
 * frames per cluster become turns. The turns then pass through mergeSegments and sanitize, and
 * sanitize hands them to excludeOverlaps when exclusive segments are configured;
 * buildSpeakerDatabase separately averages the embeddings of finished turns per speaker id.
 */
#include "speech/diarization-offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace VoxLattice {

namespace {

// A cluster's run while it is being grown: start and end in seconds on the grid, the sum of the
// cluster's averaged vote over its frames, and the frame count; their ratio becomes the turn's
// quality.
struct Accumulator {
  double start;
  double end;
  double scoreSum;
  std::int64_t frameCount;
};

// Stable, so turns with equal starts keep their earlier relative order; the merge and overlap
// passes walk turns in this start order.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
}

float clampUnit(float value) { return std::clamp(value, 0.0f, 1.0f); }

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  // Every grid position divides by d, so a frame duration that is zero, negative, NaN or infinite
  // gives no turns, as do zero windows or zero frames.
  const double d = segmentation.frameDuration;
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(d > 0.0) || !std::isfinite(d)) return {};
  // There is at least one cluster even without centroids; all turns are then "S1" with an empty
  // embedding.
  const std::size_t K = std::max<std::size_t>(centroids.size(), 1);
  // S caps a frame's speaker count by both the cluster count and the local speakers per window; a
  // negative numSpeakers gives 0, so no frame gets a speaker.
  const std::size_t S =
      std::min<std::size_t>(K, static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)));
  const std::size_t chunks =
      std::min(static_cast<std::size_t>(segmentation.numChunks), segmentation.chunkOffsets.size());

  // Grid. A window whose offset is not finite has no place on it and is left out.
  double length = 0.0;
  // The grid spans up to the end of the latest window; for example, offsets 0 and 1.0 s with 20
  // frames of 0.1 s give length 3.0 s and G = 30.
  for (std::size_t k = 0; k < chunks; ++k) {
    const double offset = segmentation.chunkOffsets[k];
    if (std::isfinite(offset)) length = std::max(length, offset + d * static_cast<double>(segmentation.numFrames));
  }
  // At least one grid frame, even when every offset is non-finite.
  const double frames = std::max(1.0, std::ceil(length / d));
  // Offsets beyond any recording (over 2^31 frames) cannot be placed.
  if (!(frames <= 2147483648.0)) return {};
  const auto G = static_cast<std::size_t>(frames);

  // votes and voteCounts are laid out as g * K + c and hold each cluster's summed activity and its
  // number of voting window frames; weightSums and hits hold, per grid frame, the sum of all local
  // weights and how many window frames landed there.
  std::vector<double> votes(G * K, 0.0);
  std::vector<double> voteCounts(G * K, 0.0);
  std::vector<double> weightSums(G, 0.0);
  std::vector<double> hits(G, 0.0);
  std::vector<double> activity(K, 0.0);
  // Windows past the end of hardClusters get this empty list, so they still add to the speaker
  // count but vote for no cluster.
  static const std::vector<std::int64_t> kNoClusters;
  for (std::size_t k = 0; k < chunks && k < segmentation.speakerWeights.size(); ++k) {
    const FrameMatrix& weights = segmentation.speakerWeights[k];
    const double offset = segmentation.chunkOffsets[k];
    if (!std::isfinite(offset)) continue;
    const std::vector<std::int64_t>& clusters = k < hardClusters.size() ? hardClusters[k] : kNoClusters;
    for (std::size_t f = 0; f < weights.frameCount(); ++f) {
      // With offset 2.0 s, d = 0.1 s and f = 3, the position is 23; rounding lets windows whose
      // offsets are not multiples of d share grid frames, and the result is clamped to 0 and G -
      // 1.
      const double position = std::round((offset + d * static_cast<double>(f)) / d);
      const std::size_t g = position <= 0.0 ? 0 : std::min(static_cast<std::size_t>(std::min(position, 1e18)), G - 1);
      const std::span<const float> row = weights.frame(f);
      std::fill(activity.begin(), activity.end(), 0.0);
      // Each cluster takes the strongest of its local speakers, so two local speakers mapped to
      // one cluster give one vote; indices outside 0..K-1, such as -2, are skipped.
      for (std::size_t s = 0; s < row.size() && s < clusters.size(); ++s) {
        const std::int64_t c = clusters[s];
        if (c < 0 || static_cast<std::size_t>(c) >= K) continue;
        activity[static_cast<std::size_t>(c)] =
            std::max(activity[static_cast<std::size_t>(c)], static_cast<double>(row[s]));
      }
      // Every local speaker's weight counts toward the speaker count, whether or not it has a
      // cluster.
      double sum = 0.0;
      for (const float w : row) sum += w;
      weightSums[g] += sum;
      hits[g] += 1.0;
      // Only clusters with positive activity vote, and averaged later divides by those votes
      // alone.
      for (std::size_t c = 0; c < K; ++c) {
        if (activity[c] > 0.0) {
          votes[g * K + c] += activity[c];
          voteCounts[g * K + c] += 1.0;
        }
      }
    }
  }

  std::vector<double> averaged(G * K, 0.0);
  // The mean activity over the window frames that voted for a cluster; with 0/1 weights it is 1
  // wherever the cluster was voted.
  for (std::size_t i = 0; i < G * K; ++i) averaged[i] = voteCounts[i] > 0.0 ? votes[i] / voteCounts[i] : 0.0;

  std::vector<std::size_t> speakerCount(G, 0);
  std::map<std::size_t, std::size_t> histogram;
  for (std::size_t g = 0; g < G; ++g) {
    // Grid frames that no window covered keep a count of 0 and stay out of the histogram.
    if (!(hits[g] > 0.0)) continue;
    // nearbyint rounds half to even in the default rounding mode.
    const double mean = std::nearbyint(weightSums[g] / hits[g]);
    // Example: mean weight sums of 0.5, 1.5 and 2.5 give 0, 2 and 2 speakers, before the cap at S.
    speakerCount[g] = mean > 0.0 ? static_cast<std::size_t>(std::min(mean, static_cast<double>(S))) : 0;
    ++histogram[speakerCount[g]];
  }
  // Logged as count:frames pairs in rising count order, for example "0:12, 1:80, 2:8".
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [count, frameTotal] : histogram) {
      if (!text.empty()) text += ", ";
      text += std::to_string(count);
      text += ':';
      text += std::to_string(frameTotal);
    }
    logger_.debug("Speaker-count histogram " + text);
  }

  // Runs of frames per cluster. Only clusters the windows voted for at a frame can speak
  // there: a count above the number of voted clusters is not filled with made-up speakers.
  std::vector<TimedSpeakerSegment> segments;
  // Cluster c becomes id "S" followed by c + 1, so cluster 0 is "S1"; its centroid, when present,
  // is narrowed to float as the embedding, and quality is the run's mean averaged vote, clamped to
  // [0, 1].
  const auto emit = [&](std::size_t c, double start, double end, const Accumulator& run) {
    std::vector<float> embedding;
    if (c < centroids.size()) embedding.assign(centroids[c].begin(), centroids[c].end());
    const double quality = run.frameCount > 0 ? run.scoreSum / static_cast<double>(run.frameCount) : run.scoreSum;
    std::string speakerId(1, 'S');
    speakerId += std::to_string(c + 1);
    segments.emplace_back(std::move(speakerId), std::move(embedding), static_cast<float>(start),
                          static_cast<float>(end), clampUnit(static_cast<float>(quality)));
  };
  // One optional open run per cluster; order and active are reused for every grid frame.
  std::vector<std::optional<Accumulator>> open(K);
  std::vector<std::size_t> order(K);
  std::vector<char> active(K, 0);
  for (std::size_t g = 0; g < G; ++g) {
    const double t0 = d * static_cast<double>(g);
    const double t1 = t0 + d;
    std::fill(active.begin(), active.end(), 0);
    if (speakerCount[g] > 0) {
      // Clusters are ranked by summed votes, not averaged ones, in falling order; the stable sort
      // favours the lower index on ties.
      std::iota(order.begin(), order.end(), 0);
      const double* frameVotes = votes.data() + g * K;
      std::stable_sort(order.begin(), order.end(),
                       [frameVotes](std::size_t a, std::size_t b) { return frameVotes[a] > frameVotes[b]; });
      // At most speakerCount[g] of the top clusters become active, and ranking stops at the first
      // cluster without votes, so a frame may get fewer speakers than its count.
      for (std::size_t i = 0; i < std::min(speakerCount[g], K); ++i) {
        if (!(frameVotes[order[i]] > 0.0)) break;
        active[order[i]] = 1;
      }
    }
    // A run whose cluster is no longer active ends at this frame's start; for example, activity at
    // grid frames 10 to 16 with d = 0.1 s gives a turn from 1.0 to 1.7 s.
    for (std::size_t c = 0; c < K; ++c) {
      if (open[c] && !active[c]) {
        if (open[c]->start < t0) emit(c, open[c]->start, t0, *open[c]);
        open[c].reset();
      }
    }
    // Active clusters extend their run to t1 or open a new one on this frame.
    for (std::size_t c = 0; c < K; ++c) {
      if (!active[c]) continue;
      const double score = averaged[g * K + c];
      if (open[c]) {
        open[c]->end = t1;
        open[c]->scoreSum += score;
        ++open[c]->frameCount;
      } else {
        open[c] = Accumulator{t0, t1, score, 1};
      }
    }
  }
  // Runs still open after the last grid frame end at G * d.
  for (std::size_t c = 0; c < K; ++c) {
    if (open[c] && open[c]->start < open[c]->end) emit(c, open[c]->start, open[c]->end, *open[c]);
  }

  // Runs are emitted in the order they close, so they are put back into start order here.
  sortByStart(segments);
  // Same-speaker turns at most this far apart are joined before short turns are dropped, so short
  // pieces can survive by merging first.
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  // No turns gives no turns; otherwise the first sorted turn seeds the one being grown.
  if (segments.empty()) return {};
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& next = segments[i];
    // The gap is negative when turns overlap, so overlapping turns of one speaker always merge.
    const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
    // Only neighbours in start order are compared, so another speaker's turn starting between them
    // keeps them apart.
    if (next.speakerId == current.speakerId && gap <= gapThreshold) {
      const float a = current.endTimeSeconds - current.startTimeSeconds;
      const float b = next.endTimeSeconds - next.startTimeSeconds;
      // Duration-weighted quality: 5 s at 1.0 and 2.95 s at 0.5 give 6.475 / 7.95, about 0.81;
      // when both durations are zero, the plain mean is used.
      const float quality = a + b > 0.0f ? (a * current.qualityScore + b * next.qualityScore) / (a + b)
                                         : (current.qualityScore + next.qualityScore) / 2.0f;
      // The grown turn keeps its start, id and embedding, and its end is the later of the two, so
      // a contained turn does not shorten it.
      current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
    } else {
      merged.push_back(std::move(current));
      current = next;
    }
  }
  // The last grown turn is only appended here.
  merged.push_back(std::move(current));
  return merged;
}

// Sorting first matters because excludeOverlaps relies on start order.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  // The stricter of the embedding and on-duration minimums applies; a turn of exactly that length
  // is kept.
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (TimedSpeakerSegment& segment : segments) {
    if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
  }
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  // Only the embedding minimum applies to what is left after clipping.
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const TimedSpeakerSegment& segment : segments) {
    const float s = segment.startTimeSeconds;
    const float e = segment.endTimeSeconds;
    // A turn is clipped to start at the end of the last kept one; kept ends strictly increase, so
    // comparing with the last kept turn is enough.
    const float start = kept.empty() ? s : std::max(s, kept.back().endTimeSeconds);
    // Turns left empty or shorter than the minimum are dropped, including those entirely inside
    // the kept turn.
    if (e <= start || e - start < minimum) continue;
    // Quality is scaled by the fraction kept: 9 to 12 s after a kept 0 to 10 s becomes 10 to 12 s,
    // factor 2/3, so 0.9 becomes 0.6.
    const float factor = e - s <= 0.0f ? 1.0f : (e - start) / (e - s);
    kept.emplace_back(segment.speakerId, segment.embedding, start, e, clampUnit(segment.qualityScore * factor));
  }
  return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::pair<std::vector<float>, std::size_t>> sums;
  for (const TimedSpeakerSegment& segment : segments) {
    // The first turn of an id seeds the sum and fixes its length; later turns add only the leading
    // components they share with it.
    auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding, 0);
    if (!inserted) {
      std::vector<float>& sum = it->second.first;
      const std::size_t n = std::min(sum.size(), segment.embedding.size());
      for (std::size_t k = 0; k < n; ++k) sum[k] += segment.embedding[k];
    }
    ++it->second.second;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    // Each id has a count of at least 1; for example, S1 turns with {1, 2} and {3, 4} sum to {4,
    // 6} and scale to {2, 3}.
    const float scale = 1.0f / static_cast<float>(entry.second);
    for (float& v : entry.first) v *= scale;
    database.emplace(id, std::move(entry.first));
  }
  return database;
}

}  // namespace VoxLattice
