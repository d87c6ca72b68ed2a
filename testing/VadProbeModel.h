#pragma once
// Small voice-activity models for the tests. The probe model's probability is the last
// sample of the (padded or cut) chunk, its new hidden state is the old one plus 1 (it
// counts the calls since the state was zero), and its new cell state is the first 128
// values of "audio_input" (the 64 context samples, then the first 64 of the chunk).

#include <filesystem>
#include <string>

#include "testing/ModelFolderBuilder.h"

namespace VoxLattice::internal {

inline std::filesystem::path writeProbeModel(const std::filesystem::path& parent, const std::string& folderName,
                                             const std::string& probabilityName = "vad_output") {
  const std::string text = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    probe (float[1, 4160] audio_input, float[1, 128] hidden_state, float[1, 128] cell_state)
        => (float[1, 1] )" +
                           probabilityName + R"(, float[1, 128] new_hidden_state, float[1, 128] new_cell_state) {
      last_start = Constant <value = int64[1] {4159}> ()
      last_end = Constant <value = int64[1] {4160}> ()
      axis = Constant <value = int64[1] {1}> ()
      zero = Constant <value = int64[1] {0}> ()
      width = Constant <value = int64[1] {128}> ()
      one = Constant <value = float[1] {1}> ()
      )" + probabilityName +
                           R"( = Slice(audio_input, last_start, last_end, axis)
      new_hidden_state = Add(hidden_state, one)
      new_cell_state = Slice(audio_input, zero, width, axis)
    }
  )";
  return voxl::testing::writeModelFolder(parent, folderName, text);
}

}  // namespace VoxLattice::internal
