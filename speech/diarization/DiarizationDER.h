#pragma once
// Diarization error rate: scores a hypothesis diarization against a reference on a
// common frame grid, leaving out a collar around every reference boundary, with the
// hypothesis speakers mapped one-to-one onto reference speakers so that their common
// speaking time is largest (Hungarian algorithm).
//
//   auto result = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
//   result.der;       // (confusion + falseAlarm + miss) / totalRefSpeech
//   result.mapping;   // hypothesis label -> reference label

#include <map>
#include <string>
#include <vector>

namespace VoxLattice {

struct DERSpeakerSegment {
  std::string speaker;  // compared as exact text
  double start = 0;     // seconds
  double end = 0;       // seconds, exclusive

  friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
  double der = 0;                              // 0 when there is no scored reference speech
  double confusion = 0;                        // seconds
  double falseAlarm = 0;                       // seconds
  double miss = 0;                             // seconds
  double totalRefSpeech = 0;                   // seconds, per speaker (overlapping speakers count twice)
  std::map<std::string, std::string> mapping;  // mapped hypothesis label -> reference label
};

namespace DiarizationDER {

// Frame f stands for time f * frameStep; a segment covers the frames nearest its start
// up to (excluding) the frame nearest its end. The collar is the whole width around a
// boundary, half on each side. Throws std::invalid_argument when frameStep is not above
// 0, collar is below 0 or not a number, a segment time is not finite, or the grid would
// exceed 2^31 cells.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER
}  // namespace VoxLattice
