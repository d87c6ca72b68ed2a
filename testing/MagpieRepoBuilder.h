#pragma once
// A small Magpie repository ("magpie-tts") for voice tests and benchmarks, with the real
// feature names, element types and shapes: d_model 16, 2 decoder layers of 2 heads x 4,
// a 128-position cache, 8 codebooks of 2024 codes, 4 context frames, the local
// transformer at its real shapes (16-bit floats) and the English tokenizer files.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeMagpieRepo(dir.path() / "magpie-tts", {});
//   voxl::testing::addMagpieRepository(hub, dir.path() / "scratch", {});   // hub files
//
// Behaviour, with n the real token count (the sum of "encoder_mask") and step = position - 4:
//   text_encoder      "text_tokens" int32 [1, 256], "text_mask" [1, 256] -> "encoder_output"
//                     [1, 256, 16]: the mask on every channel.
//   decoder_step      writes 1e-4 x audio_embed[0..7] into row `position` of every 16-bit
//                     cache, returns position + 1, and the hidden state "input" (16-bit,
//                     [1, 1, 16]): one-hot (step mod 8) in elements 0-7 and a flag in
//                     element 8 once step >= 2n.
//   decoder_prefill   the caches the step model would write for the 4 context frames.
//   local transformer positions pass through (zero norm weights); codebook 0's logits are
//                     1000 at 100 + (step mod 8) and 2000 at the end code 2017 when the flag
//                     is set; the other codebooks' logits are flat (a seeded random draw).
//   codec             per frame 1024 samples of 0.5 sin(2 pi f t), f = magpieToneHz(code0),
//                     the phase restarting every frame.
// So n real ids give 2n frames (the end code wins at step 2n) whose tones step through
// 300, 400, ... 1000 Hz.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

class FakeModelHub;

inline constexpr const char* kMagpieRepository = "Orvellan/magpie-tts-multilingual-357m-coreml";
inline constexpr int kMagpieDModel = 16;
inline constexpr int kMagpieContext = 4;
inline constexpr int kMagpieCacheLength = 128;

// 300 Hz + 100 Hz x (code - 100).
double magpieToneHz(int code);
// The code (100 + m, m 0-7) whose tone is strongest in each 1024-sample block.
std::vector<int> magpieToneCodes(const std::vector<float>& samples, std::size_t begin, std::size_t blocks);

struct MagpieRepoSpec {
  bool prefill = true;
  bool float32CacheOutputs = false;  // the step's cache outputs as 32-bit floats (backings refused)
  int codecFrames = 64;              // the codec's declared window; 0 leaves it undeclared
  std::vector<std::string> codecFiles = {"nanocodec_decoder_v3.mlmodelc"};
  std::vector<std::string> tokenizerLanguages = {"english"};  // prefixes of the tokenizer files kept
  // Layers of extra work in every decoder step at the real width, each as many
  // multiply-adds as a real decoder layer (768 x 768 four times, 768 x 3072 and back);
  // the weights are shared by the layers. 0: none.
  int decoderWorkLayers = 0;
};

// The codec graph. `probe`: every sample of frame j is code0[j] + code0[0] / 1024 (the
// window's first code), so a test sees which frame and which window each block came
// from; otherwise the tone above. `float16Audio` declares "audio" as 16-bit floats.
SmallModel magpieCodec(int frames, bool probe, bool float16Audio = false);
SmallModel magpieDecoderStep(bool float32CacheOutputs, int workLayers = 0);

// The local transformer files of the behaviour above into `folder` (created).
void writeMagpieLocalTransformer(const std::filesystem::path& folder, int dModel = kMagpieDModel, int numCodebooks = 8);

// Writes the repository into `folder` (created) and returns it.
std::filesystem::path writeMagpieRepo(const std::filesystem::path& folder, const MagpieRepoSpec& layout);

// Serves the repository (built under `scratch`) from the hub.
void addMagpieRepository(FakeModelHub& hub, const std::filesystem::path& scratch, const MagpieRepoSpec& layout);

}  // namespace voxl::testing
