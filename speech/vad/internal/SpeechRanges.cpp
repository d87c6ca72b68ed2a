/*
 * Turns per-chunk speech probabilities into sample ranges of speech. One pass over the chunks
 * applies hysteresis: a chunk at or above the threshold starts or continues speech, and only
 * chunks below the lower exit threshold count as silence. The lambdas appendSpeech, silence and
 * split share the loop's state: triggered, speechStart, the open silence run and the candidate
 * silences. Speech that grows past the maximum is cut at a recorded silence. Padding then widens
 * each range, and a last pass clamps ranges to the audio and drops empty ones.
 */
#include "speech/vad/internal/SpeechRanges.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace VoxLattice::internal {
namespace {

// Chunk i starts at sample 4096*i.
constexpr std::int64_t kChunkSize = 4096;

// A silence run that speech ended, kept as a possible cut point for over-long speech.
// minProbability lets split prefer the deepest silence.
struct CandidateSilence {
  std::int64_t start = 0;
  std::int64_t duration = 0;  // up to the chunk where speech resumed
  float minProbability = 0.0f;
};

// The open stretch of below-exit chunks while speech is triggered; start is the sample of its
// first chunk.
struct SilenceRun {
  std::int64_t start = 0;
  float minProbability = 0.0f;
};

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                            std::int64_t audioLengthSamples,
                                                                            float threshold,
                                                                            const VadSegmentationConfig& config) {
  using Range = std::pair<std::int64_t, std::int64_t>;
  std::vector<Range> speeches;
  if (probabilities.empty()) return speeches;
  const std::int64_t L = audioLengthSamples;
  const float enter = threshold;
  // A chunk between exit and enter neither starts speech nor opens a silence run.
  const float exit = config.effectiveNegativeThreshold(threshold);
  const std::int64_t minSpeech = config.minSpeechSamples();
  const std::int64_t minSilence = config.minSilenceSamples();
  const std::int64_t padding = config.paddingSamples();
  // A run must be strictly longer than this to become a candidate.
  const std::int64_t candidateMinimum = config.minSilenceAtMaxSpeechSamples();
  // No value means no length cap, so split never runs.
  const std::optional<std::int64_t> maxSpeech = config.maxSpeechSamples();

  bool triggered = false;
  std::int64_t speechStart = 0;
  std::optional<SilenceRun> run;
  std::vector<CandidateSilence> candidates;

  // Drops empty and too-short ranges, and caps the end at L because chunk boundaries can pass the
  // audio's end.
  auto appendSpeech = [&](std::int64_t start, std::int64_t end) {
    if (start < end && end - start >= minSpeech) speeches.emplace_back(start, std::min(end, L));
  };
  // Step d of the loop: the silence rule at chunk `cur`. Not-a-number counts as "not below exit".
  auto silence = [&](std::int64_t cur, float p) {
    if (!(p < exit)) return;
    // Only the first below-exit chunk sets the run's start; later ones just lower its minimum.
    if (!run) run = SilenceRun{cur, p};
    else run->minProbability = std::min(run->minProbability, p);
    // Example: minSilence 8192 and a run opened at 40960 closes at chunk 49152. The speech ends at
    // the run's start, and its candidates are discarded.
    if (cur - run->start >= minSilence) {
      appendSpeech(speechStart, run->start);
      triggered = false;
      run.reset();
      candidates.clear();
    }
  };
  auto split = [&](std::int64_t cur, float p) {
    std::optional<CandidateSilence> chosen;
    auto longest = [&](auto qualifies) {
      std::optional<CandidateSilence> best;
      for (const auto& c : candidates)
        if (qualifies(c) && (!best || c.duration > best->duration)) best = c;  // earliest wins ties
      return best;
    };
    // The longest candidate deep enough for a split; ties go to the earliest because the
    // comparison is strict.
    chosen = longest([&](const CandidateSilence& c) { return c.minProbability <= config.silenceThresholdForSplit; });
    // Fallback when none is deep enough: the longest candidate or the most recent one, as the
    // config flag chooses.
    if (!chosen && !candidates.empty())
      chosen = config.useMaxPossibleSilenceAtMaxSpeech ? longest([](const CandidateSilence&) { return true; })
                                                       : std::optional(candidates.back());
    const std::int64_t cut = chosen ? chosen->start : cur;
    appendSpeech(speechStart, cut);
    candidates.clear();
    // Speech had resumed after the chosen silence, so a new segment starts there. Example: start
    // 40960, duration 8192, cur 65536 gives speechStart 49152.
    if (chosen && chosen->start + chosen->duration < cur) {
      speechStart = chosen->start + chosen->duration;
      triggered = true;
      if (!(p < exit)) {
        run.reset();
      } else {
        run = SilenceRun{cur, p};
        // Matches silence(): with a non-positive minimum, the run closes at once.
        if (minSilence <= 0) {
          appendSpeech(speechStart, cur);
          triggered = false;
          run.reset();
          candidates.clear();
        }
      }
    } else {
      // No candidate, or the silence was recorded at this very chunk: speech just ends until a
      // later chunk reaches enter.
      triggered = false;
      run.reset();
    }
  };

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const std::int64_t cur = kChunkSize * static_cast<std::int64_t>(i);
    if (p >= enter) {
      // Speech resuming closes the run; the run becomes a candidate whose duration ends at this
      // chunk.
      if (run && cur - run->start > candidateMinimum)
        candidates.push_back({run->start, cur - run->start, run->minProbability});
      run.reset();
      // The first speech chunk only opens a segment, so it skips the length check and the silence
      // rule.
      if (!triggered) {
        triggered = true;
        speechStart = cur;
        continue;
      }
    } else if (!triggered) {
      continue;
    }
    // The length check comes before the silence rule for this chunk.
    if (maxSpeech && cur - speechStart > *maxSpeech) {
      split(cur, p);
      continue;
    }
    // A chunk between exit and enter leaves an open run untouched, so the silence keeps growing
    // across it.
    silence(cur, p);
  }
  // Speech still open at the end runs to the end of the audio.
  if (triggered) appendSpeech(speechStart, L);

  // Padding: each gap is shared between its two neighbours when it is shorter than
  // twice the padding.
  const std::size_t n = speeches.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Only the first range gets leading padding here; every later range gets it from the gap step.
    if (i == 0) speeches[i].first = std::max<std::int64_t>(speeches[i].first - padding, 0);
    if (i + 1 < n) {
      const std::int64_t gap = speeches[i + 1].first - speeches[i].second;
      // Example: padding 200 and gap 300 gives take 150, so the ranges meet; gap 500 gives take
      // 200, leaving 100 between them.
      const std::int64_t take = gap < 2 * padding ? gap / 2 : padding;
      speeches[i].second = std::min(speeches[i].second + take, L);
      speeches[i + 1].first = std::max<std::int64_t>(speeches[i + 1].first - take, 0);
    } else {
      speeches[i].second = std::min(speeches[i].second + padding, L);
    }
  }
  std::vector<Range> ranges;
  for (auto [start, end] : speeches) {
    // Clamps every range into [0, L] and drops any range that becomes empty.
    start = std::max<std::int64_t>(std::min(start, L), 0);
    end = std::max(std::min(end, L), start);
    if (end > start) ranges.emplace_back(start, end);
  }
  return ranges;
}

}  // namespace VoxLattice::internal
