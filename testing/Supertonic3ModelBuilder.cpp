/*
 * Writes a small Supertonic-3 repository: four ONNX text graphs as model folders, plus tts.json
 * and unicode_indexer.json. Voice style JSON files are written separately. Any part can be left
 * out by its file name through layout.omit. The graphs pass the text mask and embeddings along, so
 * the vocoder's pitch follows the summed text ids once the estimator's last step has run.
 */
#include "testing/Supertonic3ModelBuilder.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool omitted(const Supertonic3RepositorySpec& layout, const std::string& name) {
  return std::find(layout.omit.begin(), layout.omit.end(), name) != layout.omit.end();
}

// Nested lists [d0][d1][d2] of `value`, for dims of any rank (ranks other than 3 are
// written as one level of lists per dimension).
nlohmann::json nested(const std::vector<std::int64_t>& dims, size_t level, float value, int& missing) {
  // At the innermost level the value itself is returned, so empty dims yield a single number.
  if (level == dims.size()) return value;
  nlohmann::json list = nlohmann::json::array();
  for (std::int64_t i = 0; i < dims[level]; ++i) list.push_back(nested(dims, level + 1, value, missing));
  // The last innermost list loses `missing` values.
  if (level + 1 == dims.size() && missing > 0) {
    while (missing > 0 && !list.empty()) {
      list.erase(list.size() - 1);
      --missing;
    }
  }
  return list;
}

}  // namespace

std::string supertonic3TextEncoderOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    text_encoder (int32[1, 128] text_ids, float[1, 1, 128] text_mask, float[1, 50, 256] style_ttl)
        => (float[1, 128] text_emb) {
      ids = Cast <to = 1> (text_ids)
      flat = Constant <value = int64[2] {1, 128}> ()
      mask = Reshape (text_mask, flat)
      text_emb = Mul (ids, mask)
    })";
}

std::string supertonic3DurationPredictorOnnx(float secondsPerCharacter) {
  std::ostringstream scale;
  // Scientific notation with nine digits after the point keeps the float's value in the graph
  // text; 0.05f prints as 5.000000075e-02.
  scale.precision(9);
  scale << std::scientific << secondsPerCharacter;
  // Summing the mask over both axes counts the masked positions, so 20 characters at 0.05 give a
  // duration of 1.0.
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    duration_predictor (int32[1, 128] text_ids, float[1, 1, 128] text_mask, float[1, 8, 16] style_dp)
        => (float[1] duration) {
      axes = Constant <value = int64[2] {1, 2}> ()
      characters = ReduceSum <keepdims = 0> (text_mask, axes)
      scale = Constant <value = float[1] {)" +
         scale.str() + R"(}> ()
      duration = Mul (characters, scale)
    })";
}

std::string supertonic3VectorEstimatorOnnx() {
  // With total_step 5 and current_step 0, a is 0.2 and the result is 0.8 x noise + 0.2 x target;
  // at current_step 4, a is 1 and only the target remains. ReduceSum without axes makes target a
  // scalar.
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    vector_estimator (float[B, C, L] noisy_latent, float[1, 128] text_emb, float[1, 50, 256] style_ttl,
                      float[B, 1, L] latent_mask, float[1, 1, 128] text_mask, float[1] current_step,
                      float[1] total_step) => (float[B, C, L] denoised_latent) {
      sum = ReduceSum <keepdims = 0> (text_emb)
      k = Constant <value = float[1] {1e-05}> ()
      target = Mul (sum, k)
      one = Constant <value = float[1] {1}> ()
      remaining = Sub (total_step, current_step)
      a = Div (one, remaining)
      keep = Sub (one, a)
      kept = Mul (noisy_latent, keep)
      moved = Mul (target, a)
      denoised_latent = Add (kept, moved)
    })";
}

std::string supertonic3VocoderOnnx() {
  // Gathering index 2 of the latent's shape yields L, and 3072 L samples are indexed from 0.
  // per_level and base are the per-sample phase steps that give the header's 220 Hz + 1000 Hz x
  // mean at 44.1 kHz.
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    vocoder (float[B, C, L] latent) => (float[N] wav) {
      level = ReduceMean <keepdims = 0> (latent)
      shape = Shape (latent)
      last = Constant <value = int64[1] {2}> ()
      frames = Gather <axis = 0> (shape, last)
      per_frame = Constant <value = int64[1] {3072}> ()
      count = Mul (frames, per_frame)
      zero_axis = Constant <value = int64[1] {0}> ()
      limit = Squeeze (count, zero_axis)
      start = Constant <value = int64 {0}> ()
      delta = Constant <value = int64 {1}> ()
      index = Range (start, limit, delta)
      t = Cast <to = 1> (index)
      per_level = Constant <value = float[1] {0.142476}> ()
      base = Constant <value = float[1] {0.0313448}> ()
      scaled = Mul (level, per_level)
      omega = Add (scaled, base)
      phase = Mul (t, omega)
      wave = Sin (phase)
      half = Constant <value = float[1] {0.5}> ()
      wav = Mul (wave, half)
    })";
}

std::filesystem::path writeSupertonic3Repository(const std::filesystem::path& folder,
                                                 const Supertonic3RepositorySpec& layout) {
  std::filesystem::create_directories(folder);
  const std::pair<std::string, std::string> models[] = {
      {"TextEncoder", supertonic3TextEncoderOnnx()},
      {"DurationPredictor", supertonic3DurationPredictorOnnx(layout.secondsPerCharacter)},
      {"VectorEstimator", supertonic3VectorEstimatorOnnx()},
      {"Vocoder", supertonic3VocoderOnnx()},
  };
  for (const auto& [name, onnx] : models) {
    if (!omitted(layout, name + ".mlmodelc")) writeModelFolder(folder, name, onnx);
  }
  if (!omitted(layout, "tts.json")) writeText(folder / "tts.json", layout.ttsJson);
  if (!omitted(layout, "unicode_indexer.json")) {
    // Entry v of the JSON array is v: indexerSize 3 writes "[0,1,2]", and 0 writes "[]".
    std::string indexer = "[";
    for (std::int64_t v = 0; v < layout.indexerSize; ++v) {
      if (v > 0) indexer += ',';
      indexer += std::to_string(v);
    }
    writeText(folder / "unicode_indexer.json", indexer + "]");
  }
  return folder;
}

std::string supertonic3VoiceStyleJson(const Supertonic3StyleSpec& layout) {
  int ttlMissing = layout.ttlValuesMissing;
  // style_dp always keeps every value; only style_ttl follows ttlValuesMissing, and only style_dp
  // can lose its "type".
  int dpMissing = 0;
  nlohmann::json style = {
      {"style_ttl",
       {{"data", nested(layout.ttlDims, 0, layout.value, ttlMissing)}, {"dims", layout.ttlDims}, {"type", "float32"}}},
      {"style_dp", {{"data", nested(layout.dpDims, 0, layout.value, dpMissing)}, {"dims", layout.dpDims}}},
  };
  if (!layout.omitDpType) style["style_dp"]["type"] = "float32";
  return style.dump();
}

std::filesystem::path writeSupertonic3VoiceStyle(const std::filesystem::path& path,
                                                 const Supertonic3StyleSpec& layout) {
  writeText(path, supertonic3VoiceStyleJson(layout));
  return path;
}

}  // namespace voxl::testing
