#pragma once
// A small Supertonic-3 repository for voice tests and benchmarks: the four models with the
// real feature names, element types and shapes, "tts.json", "unicode_indexer.json", and
// voice style files.
//
//   voxl::testing::TempDir dir;
//   auto repo = voxl::testing::writeSupertonic3Repository(dir.path() / "supertonic-3", {});
//   voxl::testing::writeSupertonic3VoiceStyle(dir.path() / "voice-a.json", {});
//
// Behaviour, with T = 128 text positions:
//   TextEncoder        "text_ids" Int32 [1, T], "text_mask" Float32 [1, 1, T], "style_ttl"
//                      Float32 [1, 50, 256] -> "text_emb" Float32 [1, T]: each id times its mask.
//   DurationPredictor  "text_ids", "text_mask", "style_dp" Float32 [1, 8, 16] -> "duration"
//                      Float32 [1]: secondsPerCharacter (0.05) per position under the mask.
//   VectorEstimator    "noisy_latent" Float32 [B, C, L], "text_emb", "style_ttl", "latent_mask"
//                      Float32 [B, 1, L], "text_mask", "current_step", "total_step" Float32 [1]
//                      -> "denoised_latent" [B, C, L] = x (1 - a) + target a with
//                      a = 1 / (total_step - current_step) and target = 1e-5 x sum(text_emb):
//                      after the last step the latent is exactly the target, whatever the noise.
//   Vocoder            "latent" Float32 [B, C, L] -> "wav" Float32 [3072 L]: a sine of amplitude
//                      0.5 whose frequency is 220 Hz + 1000 Hz x mean(latent), at 44.1 kHz.
//   unicode_indexer    the identity table for scalars below indexerSize.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct Supertonic3RepositorySpec {
  float secondsPerCharacter = 0.05f;
  std::int64_t indexerSize = 0x3100;  // Latin, Hangul jamo, kana
  std::string ttsJson = R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},)"
                        R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
  std::vector<std::string> omit;  // file names to leave out ("tts.json", "Vocoder.mlmodelc", ...)
};

// Writes the six files into `folder` (created) and returns it.
std::filesystem::path writeSupertonic3Repository(const std::filesystem::path& folder,
                                                 const Supertonic3RepositorySpec& layout);

// The model folders' ONNX text (for tests that write one model on its own).
std::string supertonic3TextEncoderOnnx();
std::string supertonic3DurationPredictorOnnx(float secondsPerCharacter = 0.05f);
std::string supertonic3VectorEstimatorOnnx();
std::string supertonic3VocoderOnnx();

struct Supertonic3StyleSpec {
  std::vector<std::int64_t> ttlDims = {1, 50, 256};
  std::vector<std::int64_t> dpDims = {1, 8, 16};
  int ttlValuesMissing = 0;  // values left out of the first row of "style_ttl"
  bool omitDpType = false;   // leaves "type" out of "style_dp"
  float value = 0.01f;       // every value
};

// The JSON of a voice style file (data shaped as the dims say, less ttlValuesMissing).
std::string supertonic3VoiceStyleJson(const Supertonic3StyleSpec& layout);
std::filesystem::path writeSupertonic3VoiceStyle(const std::filesystem::path& path, const Supertonic3StyleSpec& layout);

}  // namespace voxl::testing
