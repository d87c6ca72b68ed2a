#pragma once
// Small PocketTTS models for tests: folders whose inputs and outputs carry chosen names
// and shapes (for key discovery), and a Mimi encoder whose "conditioning" frame k holds
// the mean absolute value of audio samples [1920 k, 1920 (k + 1)) in every column.
//
//   voxl::testing::writeShapedModel(dir, "cond_step", {{"x", {1}}}, {{"new_cache_1_x", {2, 1, 512, 16, 64}}});
//   voxl::testing::writeMimiEncoder(dir, /*width=*/1024, /*float16=*/true);

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct ShapedFeature {
  std::string name;
  std::vector<std::int64_t> shape;
};

// `<parent>/<name>.mlmodelc`: float32 inputs as given (one input "x" [1] when none) and
// zero-filled float32 outputs as given.
std::filesystem::path writeShapedModel(const std::filesystem::path& parent, const std::string& name,
                                       const std::vector<ShapedFeature>& inputs,
                                       const std::vector<ShapedFeature>& outputs);

// `<parent>/mimi_encoderv2.mlmodelc`: "audio" [1, 1, 240000] float32 to "conditioning"
// [1, 125, width], float16 or float32.
std::filesystem::path writeMimiEncoder(const std::filesystem::path& parent, int width, bool float16);

// The bytes of a voice file: "transformer.layers.<i>.self_attn/cache" float32
// [2, 1, seq, 16, 64] (value k of layer i is i + k / 1000) and ".../offset" int64 [1]
// holding seq, for layers 0 to layers - 1.
std::string voiceSafetensors(int layers, int seq);

}  // namespace voxl::testing
