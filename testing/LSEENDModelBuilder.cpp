#include "testing/LSEENDModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

// ordered_json keeps the insertion order, so the keys come out in the order written here rather
// than sorted.
std::string LSEENDModelSpec::configJson() const {
  nlohmann::ordered_json j;
  j["chunk_size"] = chunkSize;
  j["frame_duration_seconds"] = frameDurationSeconds;
  j["max_speakers"] = maxSpeakers;
  j["sample_rate"] = sampleRate;
  j["max_nspks"] = maxNspks;
  j["hop_length"] = hopLength;
  j["win_length"] = winLength;
  j["n_mels"] = nMels;
  j["context_size"] = contextSize;
  j["subsampling"] = subsampling;
  j["conv_delay"] = convDelay;
  j["n_units"] = nUnits;
  j["n_heads"] = nHeads;
  j["enc_n_layers"] = encNLayers;
  j["dec_n_layers"] = decNLayers;
  j["conv_kernel_size"] = convKernelSize;
  return j.dump();
}

// Builds one ONNX text graph from the spec plus its weights: band-average matrices for scoring,
// optional hidden-layer matrices for compute cost, and optional config metadata. It then writes
// the result with writeModelFolder.
std::filesystem::path writeLSEENDModelFolder(const std::filesystem::path& parent, const std::string& name,
                                             const LSEENDModelSpec& s) {
  // These limits come from the graph below. hd = N / H needs H ≥ 1 dividing N, and the cnn_window
  // pad adds N − S rows, which needs N ≥ S. The centre slice needs C ≥ 1 and U ≥ 1.
  if (s.convDelay < 1 || s.nUnits < s.maxSpeakers || s.nHeads < 1 || s.nUnits % s.nHeads != 0 || s.chunkSize < 1 ||
      s.subsampling < 1 || s.nMels < 1 || s.maxSpeakers < 1) {
    throw std::runtime_error("writeLSEENDModelFolder: the small graph cannot express this geometry");
  }
  // F is melFrames() = (C − 1) × U + 2X + 1. With the defaults it is 9 × 10 + 14 + 1 = 105 input
  // frames per chunk.
  const std::int64_t C = s.chunkSize, U = s.subsampling, X = s.contextSize, M = s.nMels, S = s.maxSpeakers;
  const std::int64_t D = s.convDelay, N = s.nUnits, H = s.nHeads, hd = N / H, F = s.melFrames();
  const std::int64_t Le = s.encNLayers, Ld = s.decNLayers, K = s.convKernelSize, P = s.maxNspks;

  std::vector<std::vector<std::int64_t>> bands = s.speakerBands;
  if (bands.empty()) {
    // Slaney mel scale: linear below 1 kHz, logarithmic above; band m's triangle spans
    // mel points m to m + 2 of nMels + 2 points from 0 to half the sample rate.
    auto mel = [](double hz) {
      return hz < 1000 ? 3.0 * hz / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
    };
    // A worked example with the defaults (8 kHz, 16 bands): top = mel(4000) ≈ 35.16, so the points
    // are 35.16 / 17 ≈ 2.07 apart. 300 Hz (mel 4.5) falls inside bands {1, 2}, and 2500 Hz (mel ≈
    // 28.33) inside bands {12, 13}. A tone that lands in no band gives that speaker an empty list.
    const double top = mel(static_cast<double>(s.sampleRate) / 2);
    for (double hz : s.speakerToneHz) {
      const double at = mel(hz);
      std::vector<std::int64_t> hit;
      for (std::int64_t m = 0; m < M; ++m) {
        const double lo = top * static_cast<double>(m) / static_cast<double>(M + 1);
        const double hi = top * static_cast<double>(m + 2) / static_cast<double>(M + 1);
        if (lo < at && at < hi) hit.push_back(m);
      }
      bands.push_back(hit);
    }
  }
  SmallModel model;
  // band_weights[band][speaker] = 1 / number of bands, so the MatMul below turns each column into
  // the mean of the speaker's bands. A band listed twice counts twice. Speakers past maxSpeakers
  // are ignored, and columns without bands stay zero.
  ModelInitializer weights{"band_weights", {M, S}, std::vector<float>(static_cast<std::size_t>(M * S), 0.0f)};
  for (std::size_t speaker = 0; speaker < bands.size() && static_cast<std::int64_t>(speaker) < S; ++speaker) {
    for (std::int64_t band : bands[speaker]) {
      if (band < 0 || band >= M) throw std::runtime_error("writeLSEENDModelFolder: band out of range");
      weights.values[static_cast<std::size_t>(band * S) + speaker] += 1.0f / static_cast<float>(bands[speaker].size());
    }
  }
  // Column s averages the bands of every other speaker that has bands.
  ModelInitializer others{"other_weights", {M, S}, std::vector<float>(static_cast<std::size_t>(M * S), 0.0f)};
  // The weights are pooled over the bands of all other speakers, including those past maxSpeakers.
  // With the default tones, speaker 0's column holds 0.5 at bands 12 and 13. When no other speaker
  // has bands, count is 0 and the column stays zero.
  for (std::size_t speaker = 0; speaker < bands.size() && static_cast<std::int64_t>(speaker) < S; ++speaker) {
    std::size_t count = 0;
    for (std::size_t other = 0; other < bands.size(); ++other) {
      if (other != speaker) count += bands[other].size();
    }
    for (std::size_t other = 0; other < bands.size() && count > 0; ++other) {
      if (other == speaker) continue;
      for (std::int64_t band : bands[other]) {
        others.values[static_cast<std::size_t>(band * S) + speaker] += 1.0f / static_cast<float>(count);
      }
    }
  }
  model.initializers.push_back(weights);
  model.initializers.push_back(others);

  // Joins a shape's dimensions with ", " to build the ONNX type strings below.
  auto dims = [](std::initializer_list<std::int64_t> d) {
    std::ostringstream out;
    bool first = true;
    for (auto v : d) {
      out << (first ? "" : ", ") << v;
      first = false;
    }
    return out.str();
  };
  const std::string encKv = "float[" + dims({Le, 1, H, hd, hd}) + "]";
  const std::string encScale = "float[" + dims({Le, 1}) + "]";
  const std::string encConv = "float[" + dims({Le, 1, K, N}) + "]";
  const std::string cnn = "float[" + dims({1, N, 2 * D}) + "]";
  const std::string decKv = "float[" + dims({Ld, P, H, hd, hd}) + "]";
  const std::string decScale = "float[" + dims({Ld, 1}) + "]";

  std::ostringstream g;
  g << "<ir_version: 8, opset_import: [\"\" : 17]>\n"
    << "lseend (float[1, " << F << ", " << M << "] features, " << encKv << " enc_kv, " << encScale << " enc_scale, "
    << encConv << " enc_conv_cache, " << cnn << " cnn_window, " << decKv << " dec_kv, " << decScale
    << " dec_scale, float[" << C << "] valid_mask)\n"
    << "=> (float[1, " << C << ", " << S << "] probs, " << encKv << " enc_kv_new, " << encScale << " enc_scale_new, "
    << encConv << " enc_conv_cache_new, " << cnn << " cnn_window_new, " << decKv << " dec_kv_new, " << decScale
    << " dec_scale_new)\n"
    << "<float[" << M << ", " << S << "] band_weights, float[" << M << ", " << S << "] other_weights";
  // The first hidden matrix maps M mel bands to N units, and each later one maps N units to N
  // units.
  for (std::int64_t l = 0; l < s.hiddenLayers; ++l) {
    g << ", float[" << (l == 0 ? M : N) << ", " << N << "] hidden_w" << l;
  }
  // The centre slice takes frames X, X + U, …, X + (C − 1)U, exactly C rows. With the defaults
  // these are 7, 17, …, 97. score = min(own, own − other) is high only when the speaker's bands
  // are strong and also beat the other speakers'. Example: score 2 gives sigmoid(4) ≈ 0.98, score
  // 1 gives 0.5 and score 0 gives about 0.018. The delay line stores the last D raw rows in
  // cnn_window[:, 0:S, 0:D], padded to [1, N, 2D]. The next call emits them first, so with D = 2
  // and C = 10, probs rows 0–1 are the previous chunk's raw rows 8–9.
  g << ">\n{\n"
    << "  c_starts = Constant <value = int64[1] {" << X << "}> ()\n"
    << "  c_ends = Constant <value = int64[1] {" << X + (C - 1) * U + 1 << "}> ()\n"
    << "  c_axes = Constant <value = int64[1] {1}> ()\n"
    << "  c_steps = Constant <value = int64[1] {" << U << "}> ()\n"
    << "  centre = Slice (features, c_starts, c_ends, c_axes, c_steps)\n"
    << "  own = MatMul (centre, band_weights)\n"
    << "  other = MatMul (centre, other_weights)\n"
    << "  lead = Sub (own, other)\n"
    << "  score = Min (own, lead)\n"
    << "  gain = Constant <value = float[1] {4.0}> ()\n"
    << "  bias = Constant <value = float[1] {4.0}> ()\n"
    << "  scaled = Mul (score, gain)\n"
    << "  logit = Sub (scaled, bias)\n"
    << "  raw = Sigmoid (logit)\n"
    << "  raw_t = Transpose <perm = [0, 2, 1]> (raw)\n"
    << "  w_starts = Constant <value = int64[2] {0, 0}> ()\n"
    << "  w_ends = Constant <value = int64[2] {" << S << ", " << D << "}> ()\n"
    << "  w_axes = Constant <value = int64[2] {1, 2}> ()\n"
    << "  previous = Slice (cnn_window, w_starts, w_ends, w_axes)\n"
    << "  joined = Concat <axis = 2> (previous, raw_t)\n"
    << "  o_starts = Constant <value = int64[1] {0}> ()\n"
    << "  o_ends = Constant <value = int64[1] {" << C << "}> ()\n"
    << "  o_axes = Constant <value = int64[1] {2}> ()\n"
    << "  out_t = Slice (joined, o_starts, o_ends, o_axes)\n"
    << "  probs = Transpose <perm = [0, 2, 1]> (out_t)\n"
    << "  t_starts = Constant <value = int64[1] {" << C << "}> ()\n"
    << "  t_ends = Constant <value = int64[1] {" << C + D << "}> ()\n"
    << "  tail = Slice (joined, t_starts, t_ends, o_axes)\n"
    << "  pads = Constant <value = int64[6] {0, 0, 0, 0, " << N - S << ", " << D << "}> ()\n"
    << "  cnn_window_new = Pad (tail, pads)\n"
    << "  one = Constant <value = float[1] {1.0}> ()\n"
    << "  zero = Constant <value = float[1] {0.0}> ()\n"
    << "  mask_sum = ReduceSum <keepdims = 0> (valid_mask)\n"
    << "  mask_term = Mul (mask_sum, zero)\n";
  // The zero-valued term ties valid_mask into enc_scale_new without changing any value.
  std::string costTerm = "mask_term";
  if (s.hiddenLayers > 0) {
    // Runs features through MatMul and Tanh layers. Their sum is multiplied by zero before joining
    // enc_scale_new, so the outputs stay the same while the products still cost compute time.
    std::string h = "features";
    for (std::int64_t l = 0; l < s.hiddenLayers; ++l) {
      g << "  hm" << l << " = MatMul (" << h << ", hidden_w" << l << ")\n"
        << "  h" << l << " = Tanh (hm" << l << ")\n";
      h = "h" + std::to_string(l);
    }
    g << "  hidden_sum = ReduceSum <keepdims = 0> (" << h << ")\n"
      << "  hidden_term = Mul (hidden_sum, zero)\n"
      << "  cost_term = Add (hidden_term, mask_term)\n";
    costTerm = "cost_term";
  }
  // Each state output is its input + 1. enc_scale_new also adds the zero cost term.
  g << "  enc_scale_step = Add (enc_scale, one)\n"
    << "  enc_scale_new = Add (enc_scale_step, " << costTerm << ")\n"
    << "  enc_kv_new = Add (enc_kv, one)\n"
    << "  enc_conv_cache_new = Add (enc_conv_cache, one)\n"
    << "  dec_kv_new = Add (dec_kv, one)\n"
    << "  dec_scale_new = Add (dec_scale, one)\n"
    << "}\n";
  model.onnxText = g.str();

  // The fixed seed keeps the hidden weights identical from run to run. The 1 / √rows standard
  // deviation keeps each product's entries near unit scale before Tanh.
  std::mt19937 random(7);
  for (std::int64_t l = 0; l < s.hiddenLayers; ++l) {
    const std::int64_t rows = l == 0 ? M : N;
    std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(rows)));
    ModelInitializer w{"hidden_w" + std::to_string(l), {rows, N}, {}};
    w.values.resize(static_cast<std::size_t>(rows * N));
    for (float& v : w.values) v = normal(random);
    model.initializers.push_back(std::move(w));
  }

  // configText replaces the generated geometry when present. omitConfig leaves out the description
  // JSON entirely. The config is stored as a JSON string under metadata.creatorDefined.config.
  if (!s.omitConfig) {
    nlohmann::json description;
    description["metadata"]["creatorDefined"]["config"] = s.configText ? *s.configText : s.configJson();
    model.descriptionJson = description.dump();
  }
  return writeModelFolder(parent, name, model);
}

}  // namespace voxl::testing
