#pragma once
// Small Nemotron streaming model folders: preprocessor, encoder (in "encoder/"), prediction
// and joint networks, "tokenizer.json" and "metadata.json", with the real feature names
// and element types, small shapes and a behaviour a test can foresee. Driven by
// parakeetToneBursts: a burst of token k has mean |x| = k/1000 over whole 1280-sample frames.
//
//   voxl::testing::TempDir dir;
//   auto folder = voxl::testing::writeNemotronFolder(dir.path() / "nemotron-streaming/1120ms", {});
//   auto audio = voxl::testing::parakeetToneBursts({{.frame = 0, .frames = 2, .token = 12}}, 14);
//
//   preprocessor  "audio" float32 [1, N], "audio_length" int32 [1] -> "mel" float32
//                 [1, M, N/160 + 1]: every band of frame j is the mean |x| of samples
//                 160j ... 160j + 159 (zeros past the end).
//   encoder/encoder_int8  "mel" [1, M, total], "mel_length", "cache_channel",
//                 "cache_time", "cache_len" -> "encoded" float32 [1, D, (total - pre) / 8]:
//                 frame t is the mean of band 0 over window columns pre + 8t ... pre + 8t + 7
//                 (every element); "cache_channel_out", "cache_time_out", "cache_len_out" =
//                 the input + 1.
//   decoder       "token" int32 [1, 1], "token_length", "h_in"/"c_in" [L, 1, H] ->
//                 "decoder_out" [1, H, 1] = the token, "h_out" = h_in + 1, "c_out" = the token.
//   joint         "encoder" [1, D, 1], "decoder" [1, H, 1] -> "logits" [1, 1, 1, V + 1]
//                 peaked at k = round(1000 x level), or at the blank (index V) when k is 0 or
//                 equals the last token; with neverBlankOnSound a frame with k > 0 never
//                 gives the blank (it repeats k); with failOnToken the prediction fails on
//                 a frame of that token.
//   tokenizer.json  {"<id>": parakeetTokenText(id)} for ids 0 ... V - 1.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct NemotronModelSpec {
  int melFeatures = 4;
  int chunkMelFrames = 112;
  int chunkMs = 1120;
  int preEncodeCache = 9;
  int totalMelFrames = 121;
  int vocabSize = 1024;  // the blank is this id
  int encoderDim = 4;
  int decoderHidden = 8;
  int decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape = {1, 2, 3, 4};
  std::vector<std::int64_t> cacheTimeShape = {1, 2, 4, 2};
  bool neverBlankOnSound = false;
  int failOnToken = 0;
  bool decoderWithoutState = false;  // a decoder without "h_out" and "c_out": any call fails  // above 0: the joint's
                                     // prediction fails on a frame of this token
  // Encoder outputs to leave out ("encoded", "cache_channel_out", ...).
  std::vector<std::string> omitEncoderOutputs;
  bool writeMetadata = true;
};

// The "metadata.json" text for a builder request.
std::string nemotronMetadataJson(const NemotronModelSpec& layout);

// Writes every entry of a model folder into `folder` (created) and returns it.
std::filesystem::path writeNemotronFolder(const std::filesystem::path& folder, const NemotronModelSpec& layout);

}  // namespace voxl::testing
