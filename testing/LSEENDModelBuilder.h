#pragma once
// A small model folder shaped like an LS-EEND streaming diarizer, for tests and
// benchmarks: every state input ("enc_kv", "enc_scale", "enc_conv_cache", "cnn_window",
// "dec_kv", "dec_scale") with its "_new" output, the "features" and "valid_mask"
// inputs, the "probs" output, and the geometry as the "config" creator metadata.
//
// Its behaviour is predictable: output row t of a chunk looks at the mel frame at the
// row's centre; speaker 0 is active where the mean of the mel bands in
// `speakerBands[0]` stands well above its running mean and above the other speakers'
// bands (a low tone), speaker 1 likewise for `speakerBands[1]` (a high tone); other
// speakers never: probability sigmoid(4 min(own, own - other) - 4), where own and other are
// mean features in base-10 log units (so a speaker needs 10 dB above the mean). Rows come out `convDelay`
// frames late (the delay line lives in "cnn_window"), as a real model's do. Every other
// state output is its input plus 1, so states visibly advance per call. `hiddenLayers`
// adds matrix products of realistic cost whose result does not change the outputs.
//
//   voxl::testing::LSEENDModelSpec spec;         // 8 kHz, 0.1 s frames, 1 s chunks
//   auto folder = voxl::testing::writeLSEENDModelFolder(dir.path(), "ls_eend_dih3_100ms", spec);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace voxl::testing {

struct LSEENDModelSpec {
  std::int64_t chunkSize = 10;
  float frameDurationSeconds = 0.1f;
  std::int64_t maxSpeakers = 4;
  std::int64_t sampleRate = 8000;
  std::int64_t maxNspks = 5;
  std::int64_t hopLength = 80;
  std::int64_t winLength = 200;
  std::int64_t nMels = 16;
  std::int64_t contextSize = 7;
  std::int64_t subsampling = 10;
  std::int64_t convDelay = 2;  // at least 1
  std::int64_t nUnits = 8;     // at least maxSpeakers
  std::int64_t nHeads = 2;
  std::int64_t encNLayers = 2;
  std::int64_t decNLayers = 1;
  std::int64_t convKernelSize = 3;

  // Mel bands whose mean drives each speaker; when empty, the (Slaney-scale) bands
  // whose triangles hold each of `speakerToneHz`.
  std::vector<std::vector<std::int64_t>> speakerBands;
  std::vector<double> speakerToneHz = {300, 2500};
  std::int64_t hiddenLayers = 0;  // extra [melFrames, nUnits] x [nUnits, nUnits] products

  // The "config" entry as written; absent writes the geometry above, an empty
  // optional value of `omitConfig` true writes no entry at all.
  std::optional<std::string> configText;
  bool omitConfig = false;

  std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The geometry as the model's creator writes it (snake-case keys).
  std::string configJson() const;
};

// Writes `<parent>/<name>.mlmodelc` and returns its path. Throws std::runtime_error for
// a spec the graph cannot express (convDelay < 1, nUnits < maxSpeakers, ...).
std::filesystem::path writeLSEENDModelFolder(const std::filesystem::path& parent, const std::string& name,
                                             const LSEENDModelSpec& spec);

}  // namespace voxl::testing
