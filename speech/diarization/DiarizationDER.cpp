/*
 * Scores a hypothesis against a reference by painting both onto per-speaker frame grids, counting
 * the frames each hypothesis and reference pair shares, and pairing speakers one-to-one through
 * the assignment solver so that shared frames are largest. Each frame outside the collar mask is
 * then scored: extra reference speakers count as miss, extra hypothesis speakers as false alarm,
 * and matched-count pairs off the mapping as confusion. Frame counts times the step give seconds.
 * All argument checks run before any grid is allocated.
 */
#include "speech/diarization/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "speech/diarization/internal/Hungarian.h"

namespace VoxLattice::DiarizationDER {
namespace {

// Grids beyond this many cells (frames x speakers) are refused rather than allocated.
constexpr double kMaxGridCells = 2147483648.0;  // 2^31

// Gives each distinct label a dense index in order of first appearance: A, B, A yields A->0 and
// B->1.
struct SpeakerTable {
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> index;

  std::size_t add(const std::string& label) {
    const auto [it, inserted] = index.emplace(label, labels.size());
    if (inserted) labels.push_back(label);
    return it->second;
  }
};

// Frame f is active for speaker s at grid[f * speakers + s].
std::vector<char> activityGrid(const std::vector<DERSpeakerSegment>& segments, const SpeakerTable& table,
                               std::int64_t frames, double step) {
  const std::size_t speakers = table.labels.size();
  std::vector<char> grid(static_cast<std::size_t>(frames) * speakers, 0);
  for (const auto& segment : segments) {
    // A reversed or empty segment paints nothing, but its label is already a speaker and its end
    // already counts towards the grid length.
    if (!(segment.start < segment.end)) continue;
    const std::size_t s = table.index.at(segment.speaker);
    // Nearest frame, halves going down; clamped in floating point before conversion.
    const double first = std::max(std::ceil(segment.start / step - 0.5), 0.0);
    const double stop = std::min(std::ceil(segment.end / step - 0.5), static_cast<double>(frames));
    for (auto f = static_cast<std::int64_t>(first); f < static_cast<std::int64_t>(stop); ++f) {
      grid[static_cast<std::size_t>(f) * speakers + s] = 1;
    }
  }
  return grid;
}

// Clears every frame within collar/2 of a reference start or end, widened outward by floor and
// ceil. With step 1 and collar 2, a boundary at 10 clears frames 9 and 10.
std::vector<char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t frames, double step,
                             double collar) {
  std::vector<char> scored(static_cast<std::size_t>(frames), 1);
  if (collar <= 0) return scored;
  auto exclude = [&](double t) {
    const double from = std::max(std::floor((t - collar / 2) / step), 0.0);
    const double to = std::min(std::ceil((t + collar / 2) / step), static_cast<double>(frames));
    for (auto f = static_cast<std::int64_t>(from); f < static_cast<std::int64_t>(to); ++f) {
      scored[static_cast<std::size_t>(f)] = 0;
    }
  };
  for (const auto& segment : ref) {
    if (!(segment.start < segment.end)) continue;
    exclude(segment.start);
    exclude(segment.end);
  }
  return scored;
}

void requireFiniteTimes(const std::vector<DERSpeakerSegment>& segments, const char* side) {
  for (const auto& segment : segments) {
    if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
      throw std::invalid_argument(std::string("DER: ") + side + " segment of speaker \"" + segment.speaker +
                                  "\" has a time that is not finite");
    }
  }
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
  // The negated form makes a NaN step fail here, and a NaN collar fail the next check.
  if (!(frameStep > 0) || !std::isfinite(frameStep)) {
    throw std::invalid_argument("DER: frame step must be above 0, got " + std::to_string(frameStep));
  }
  if (!(collar >= 0)) throw std::invalid_argument("DER: collar must be 0 or more, got " + std::to_string(collar));
  requireFiniteTimes(ref, "reference");
  requireFiniteTimes(hyp, "hypothesis");
  const double step = frameStep;

  SpeakerTable refSpeakers, hypSpeakers;
  for (const auto& s : ref) refSpeakers.add(s.speaker);
  for (const auto& s : hyp) hypSpeakers.add(s.speaker);

  double lastTime = 0;
  for (const auto& s : ref) lastTime = std::max(lastTime, s.end);
  for (const auto& s : hyp) lastTime = std::max(lastTime, s.end);

  DERResult result;
  const std::size_t nRef = refSpeakers.labels.size();
  const std::size_t nHyp = hypSpeakers.labels.size();
  if (nRef == 0 && nHyp == 0) return result;

  // One frame past the last end: a lastTime of 25 at step 1 gives 26 frames, indices 0 to 25.
  const double framesValue = std::ceil(lastTime / step) + 1;
  // The check is made in double before the cast, so a huge lastTime or a tiny step throws instead
  // of overflowing the frame count or the allocation.
  if (!(framesValue * static_cast<double>(std::max<std::size_t>({nRef, nHyp, 1})) <= kMaxGridCells)) {
    throw std::invalid_argument("DER: a grid of " + std::to_string(framesValue) + " frames of " + std::to_string(step) +
                                " s is too large");
  }
  const auto frames = static_cast<std::int64_t>(framesValue);
  const auto refGrid = activityGrid(ref, refSpeakers, frames, step);
  const auto hypGrid = activityGrid(hyp, hypSpeakers, frames, step);

  // overlap[h * nRef + r] counts the frames where h and r both speak; it drives only the mapping.
  std::vector<std::int64_t> overlap(nHyp * nRef, 0);
  for (std::int64_t f = 0; f < frames; ++f) {
    const auto frame = static_cast<std::size_t>(f);
    for (std::size_t h = 0; h < nHyp; ++h) {
      if (!hypGrid[frame * nHyp + h]) continue;
      for (std::size_t r = 0; r < nRef; ++r) {
        if (refGrid[frame * nRef + r]) ++overlap[h * nRef + r];
      }
    }
  }

  // Hypothesis speaker h -> reference speaker, or -1.
  std::vector<std::int64_t> mapped(nHyp, -1);
  const std::size_t n = std::max(nHyp, nRef);
  if (n > 0) {
    const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // The matrix is squared to n x n, and padding cells get cost largest, the same as a pair with
    // no common frame. Minimising cost therefore maximises total overlap. For example, overlaps
    // X-A 50 and Y-A 50 give the rows [0, 50] and [0, 50], and one of X and Y takes the padding
    // column.
    std::vector<std::int64_t> cost(n * n, largest);
    for (std::size_t h = 0; h < nHyp; ++h) {
      for (std::size_t r = 0; r < nRef; ++r) cost[h * n + r] = largest - overlap[h * nRef + r];
    }
    const auto assignment = internal::solveAssignment(cost, n);
    for (std::size_t h = 0; h < nHyp; ++h) {
      // A column at or past nRef is padding, so that hypothesis speaker stays unmapped.
      const std::int64_t r = assignment[h];
      // A pairing without a common frame is not a mapping.
      if (r >= 0 && static_cast<std::size_t>(r) < nRef && overlap[h * nRef + static_cast<std::size_t>(r)] > 0) {
        mapped[h] = r;
      }
    }
  }

  const auto scored = collarMask(ref, frames, step, collar);
  std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const auto frame = static_cast<std::size_t>(f);
    if (!scored[frame]) continue;
    std::int64_t refActive = 0, hypActive = 0, correct = 0;
    for (std::size_t r = 0; r < nRef; ++r) refActive += refGrid[frame * nRef + r];
    for (std::size_t h = 0; h < nHyp; ++h) {
      if (!hypGrid[frame * nHyp + h]) continue;
      ++hypActive;
      if (mapped[h] >= 0 && refGrid[frame * nRef + static_cast<std::size_t>(mapped[h])]) ++correct;
    }
    // For example, when references A and B are active and only X, mapped to A, is active, the
    // frame adds miss 1, confusion 0 and total 2.
    miss += std::max<std::int64_t>(refActive - hypActive, 0);
    falseAlarm += std::max<std::int64_t>(hypActive - refActive, 0);
    confusion += std::min(hypActive, refActive) - correct;
    total += refActive;
  }

  result.miss = static_cast<double>(miss) * step;
  result.falseAlarm = static_cast<double>(falseAlarm) * step;
  result.confusion = static_cast<double>(confusion) * step;
  result.totalRefSpeech = static_cast<double>(total) * step;
  // Without scored reference speech, der stays 0 even when false alarms exist.
  if (result.totalRefSpeech > 0) {
    result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
  }
  for (std::size_t h = 0; h < nHyp; ++h) {
    if (mapped[h] >= 0) result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<std::size_t>(mapped[h])];
  }
  return result;
}

}  // namespace VoxLattice::DiarizationDER
