#pragma once
// Small stand-ins for the chunked diarizer's two models, with their names, inputs and
// output shapes, so that tests can tell synthetic "speakers" (pure tones) apart.
//
//   voxl::testing::TempDir dir;
//   auto seg = voxl::testing::writeToneSegmentationModel(dir.path(), {});
//   auto emb = voxl::testing::writeSpectralEmbeddingModel(dir.path(), {});
//   auto models = VoxLattice::DiarizerModels::load(seg, emb);
//
// Segmentation ("audio" [1, 1, 160000] -> "segments" [1, 592, 7]): the audio's first
// 592 x 270 samples are cut into 592 frames of 270 samples (one frame per 0.016875 s);
// each frame's power at two tone frequencies scores powerset class 1 (slot 0) and
// class 2 (slot 1); class 0 (nobody) scores a fixed silence power.
// Embedding ("waveform" [3, 160000], "mask" [3, 592] -> "embedding" [1, 256]): the
// mask-weighted sum over row 0's frames of their magnitude spectrum at 256 frequencies
// from 15.625 Hz to 7984.375 Hz (31.25 Hz apart): a pooled spectral signature.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

inline constexpr std::int64_t kToneModelFrames = 592;
inline constexpr std::int64_t kToneModelFrameSamples = 270;

struct ToneSegmentationModel {
  double slot0ToneHz = 500;
  double slot1ToneHz = 1500;
  // Frame power (sum of the 270 samples against a unit cosine and sine, squared)
  // above which a tone counts as speech. A tone of amplitude a gives about (135 a)^2.
  double silencePower = 50;
  std::string name = "pyannote_segmentation";
  std::string outputName = "segments";
};

struct SpectralEmbeddingModel {
  std::int64_t embeddingSize = 256;  // values of the output (256 is what the diarizer needs)
  std::string name = "wespeaker_v2";
  std::string outputName = "embedding";
};

// The whole-file pipeline's powerset segmentation model ("audio" [n, 1, W] ->
// `outputName` [n, 589, classes], n 1...32): the window's first 589 x 270 samples cut
// into frames; tone A alone scores class 1 (speaker 0), tone B alone class 2 (speaker 1),
// both class 4, neither class 0; the other classes never win.
inline constexpr std::int64_t kOfflineToneFrames = 589;

struct OfflineToneSegmentationModel {
  std::int64_t windowSamples = 160000;
  double toneAHz = 500;
  double toneBHz = 1500;
  double silencePower = 50;
  std::int64_t classes = 7;  // at least 5
  bool rankTwo = false;      // output [589, classes] for an input of exactly one window
  std::string outputName = "segments";
  std::string name = "Segmentation";
};

// A segmentation model whose output ignores the audio: every window gets the same
// `frames` x `classes` scores (row-major in `scores`).
struct FixedScoreSegmentationModel {
  std::int64_t windowSamples = 160000;
  std::int64_t frames = 4;
  std::int64_t classes = 7;
  std::vector<float> scores;
  std::string outputName = "segments";
  std::string name = "FixedSegmentation";
};

// The whole-file pipeline's FBANK model ("audio" [1, 1, W] -> "fbank_features" [1, 589, K]):
// per 270-sample frame of the window's start, the magnitude at K frequencies 250 Hz apart
// from 250 Hz (tones A and B of the segmentation model fall on bins 1 and 5).
struct OfflineFbankModel {
  std::int64_t windowSamples = 160000;
  std::int64_t bins = 16;
  std::string name = "FBank";
};

// Its embedding model ("fbank_features" [1, 589, K] + "weights" [1, 589] -> "embedding"
// [1, 256]): the weighted mean spectrum, value j holding bin j mod K.
struct OfflineSpectrumEmbeddingModel {
  std::int64_t bins = 16;
  std::string name = "Embedding";
};

// Its PLDA model ("embeddings" [n, 256] -> "rho" [n, 128]): rho = embeddings x projection
// (256 x 128, row-major); by default value j is embedding value j.
struct OfflinePldaRhoModel {
  std::vector<float> projection;
  std::string name = "PldaRho";
};

// Write `<parent>/<name>.mlmodelc` and return its path.
std::filesystem::path writeOfflinePldaRhoModel(const std::filesystem::path& parent, const OfflinePldaRhoModel& model);
std::filesystem::path writeOfflineFbankModel(const std::filesystem::path& parent, const OfflineFbankModel& model);
std::filesystem::path writeOfflineSpectrumEmbeddingModel(const std::filesystem::path& parent,
                                                         const OfflineSpectrumEmbeddingModel& model);
std::filesystem::path writeOfflineToneSegmentationModel(const std::filesystem::path& parent,
                                                        const OfflineToneSegmentationModel& model);
std::filesystem::path writeFixedScoreSegmentationModel(const std::filesystem::path& parent,
                                                       const FixedScoreSegmentationModel& model);

std::filesystem::path writeToneSegmentationModel(const std::filesystem::path& parent,
                                                 const ToneSegmentationModel& model);
std::filesystem::path writeSpectralEmbeddingModel(const std::filesystem::path& parent,
                                                  const SpectralEmbeddingModel& model);

}  // namespace voxl::testing
