#pragma once
// A voice-activity model folder built from the public Silero VAD v5 graph, in the layout
// the voice-activity manager loads: inputs "audio_input" [1, 4160] (64 samples of
// context, then a 4096-sample chunk), "hidden_state" and "cell_state" [1, 128]; outputs
// "vad_output" [1, 1], "new_hidden_state" and "new_cell_state" [1, 128].
//
// The wrapper graph runs the v5 graph over the chunk's eight 512-sample windows, each
// with the 64 samples before it, carrying the v5 state ([2, 1, 128]: hidden, cell) from
// window to window; the chunk's probability is the largest of the eight. The v5 weights
// (and everything computed from them alone) sit once at the top of the wrapper, shared
// by the eight copies.
//
//   auto v5 = voxl::testing::sileroV5Path();
//   VOXL_SKIP_UNLESS(std::filesystem::exists(v5), ...);  // testing/RequiredService.h
//   auto folder = voxl::testing::writeSileroChunkModelFolder(v5, dir.path(), "silero");

#include <filesystem>
#include <string>

namespace voxl::testing {

// $VOXL_CACHE_DIR/models/silero_vad_v5.onnx, or the same under the default cache folder
// (testing/TestPaths.h).
std::filesystem::path sileroV5Path();

// Writes `<parent>/<name>.mlmodelc` and returns its path. Throws std::runtime_error when
// the v5 graph cannot be read.
std::filesystem::path writeSileroChunkModelFolder(const std::filesystem::path& v5Graph,
                                                  const std::filesystem::path& parent, const std::string& name);

}  // namespace voxl::testing
