/*
 * Produces small ONNX text graphs under the StyleTTS2 bundle names, writes them as model folders,
 * and serves them through a FakeModelHub together with grapheme-to-phoneme files and a lexicon.
 * The graphs chain so that a token id travels through the text encoder and bert, then decoder_pre,
 * into decoder_upsample, which sounds it as a sine at styleTTS2ToneHz(id). styleTTS2ToneIds reads
 * those tones back from a waveform. withNumber fills fixed token or bin counts into graph text,
 * and addFolder copies a written folder into the hub file by file.
 */
#include "testing/StyleTTS2ModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>

#include "testing/FakeModelHub.h"
#include "testing/G2PModelBuilder.h"
#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace {

namespace fs = std::filesystem;

// Replaces every occurrence of key; the search resumes at the inserted digits, which cannot
// contain the letter keys used here, so each occurrence is replaced once.
std::string withNumber(std::string text, const std::string& key, int value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), std::to_string(value));
  }
  return text;
}

void addFolder(FakeModelHub& hub, const std::string& repo, const fs::path& folder, const std::string& prefix) {
  // Walks the folder recursively and adds only regular files, each read whole in binary mode and
  // named prefix plus its path relative to folder, with forward slashes.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(repo, prefix + fs::relative(entry.path(), folder).generic_string(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

}  // namespace

// Id 0 is 100 Hz; id 176, the highest that styleTTS2ToneIds tries, is 8900 Hz.
double styleTTS2ToneHz(int id) { return 100.0 + 50.0 * id; }

std::vector<int> styleTTS2ToneIds(const std::vector<float>& samples, int framesPerToken) {
  // A frame is 300 samples: decoder_upsample repeats each x_pre column 150 times, and decoder_pre
  // doubles each frame. A token therefore spans framesPerToken x 300 samples, 1200 with the
  // default of 4.
  const size_t span = static_cast<size_t>(framesPerToken) * 300;
  std::vector<int> ids;
  // A span is read only while at least two frames (600 samples) remain from its start. The window
  // skips the first 300 samples and ends at the span's end or the end of samples; for example,
  // token 1 with the default uses [1500, 2400).
  for (size_t start = 0; start + 600 <= samples.size(); start += span) {
    const size_t from = start + 300;
    const size_t to = std::min(start + span, samples.size());
    int best = -1;
    double bestPower = -1.0;
    // Computes a single-bin Fourier power at each of the 177 candidate tones at 24 kHz; the strict
    // comparison keeps the lowest id on ties.
    for (int id = 0; id < 177; ++id) {
      const double omega = 2.0 * std::numbers::pi * styleTTS2ToneHz(id) / 24000.0;
      double re = 0.0;
      double im = 0.0;
      for (size_t n = from; n < to; ++n) {
        re += samples[n] * std::cos(omega * static_cast<double>(n));
        im += samples[n] * std::sin(omega * static_cast<double>(n));
      }
      if (re * re + im * im > bestPower) {
        bestPower = re * re + im * im;
        best = id;
      }
    }
    ids.push_back(best);
  }
  return ids;
}

std::string styleTTS2TextEncoderOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    text_encoder (int32[1, N] tokens, int32[1] input_lengths, float[1, N] text_mask) => (float[1, 2, N] t_en) {
      ids = Cast <to = 1> (tokens)
      one_axis = Constant <value = int64[1] {1}> ()
      u = Unsqueeze (ids, one_axis)
      half = Constant <value = float[1] {0.5}> ()
      h = Mul (u, half)
      t_en = Concat <axis = 1> (u, h)
    })";
}

std::string styleTTS2BertOnnx(int tokens) {
  return withNumber(R"(
    <ir_version: 8, opset_import: ["" : 17]>
    bert (int32[1, TOKENS] tokens, int32[1, TOKENS] attention_mask)
        => (float[1, 3, TOKENS] d_en, float[1, TOKENS, 4] bert_dur) {
      ids = Cast <to = 1> (tokens)
      m = Cast <to = 1> (attention_mask)
      one_axis = Constant <value = int64[1] {1}> ()
      u = Unsqueeze (ids, one_axis)
      reps = Constant <value = int64[3] {1, 3, 1}> ()
      d_en = Tile (u, reps)
      two_axis = Constant <value = int64[1] {2}> ()
      mu = Unsqueeze (m, two_axis)
      reps2 = Constant <value = int64[3] {1, 1, 4}> ()
      bert_dur = Tile (mu, reps2)
    })",
                    "TOKENS", tokens);
}

// ReduceMean without axes and with keepdims 0 averages the whole mel to a scalar, which Expand
// spreads to [1, 256]; a mean of 5 gives 0.3 everywhere.
std::string styleTTS2RefEncoderOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    ref_encoder (float[1, 1, 80, F] mel) => (float[1, 256] ref_s) {
      mean = ReduceMean <keepdims = 0> (mel)
      k = Constant <value = float[1] {0.01}> ()
      b = Constant <value = float[1] {0.25}> ()
      scaled = Mul (mean, k)
      v = Add (scaled, b)
      shape = Constant <value = int64[2] {1, 256}> ()
      ref_s = Expand (v, shape)
    })";
}

// Only noise_init reaches the output, reshaped from [1, 1, 256] to [1, 256]; the other inputs only
// match the bundle's signature.
std::string styleTTS2SamplerOnnx(int tokens) {
  return withNumber(R"(
    <ir_version: 8, opset_import: ["" : 17]>
    sampler (float[1, 1, 256] noise_init, float[4, 1, 1, 256] noises_aux, float[1, TOKENS, 4] embedding,
             float[1, 256] features) => (float[1, 256] s_pred) {
      shape = Constant <value = int64[2] {1, 256}> ()
      s_pred = Reshape (noise_init, shape)
    })",
                    "TOKENS", tokens);
}

// Channel 0 times zero plus 10 gives a [1, N, 1] tensor of tens that keeps N from the input; Tile
// widens it to BINS = framesPerToken columns.
std::string styleTTS2DurationPredictorOnnx(int framesPerToken) {
  return withNumber(R"(
    <ir_version: 8, opset_import: ["" : 17]>
    duration_predictor (float[1, C, N] d_en, float[1, 128] s, float[1, N] text_mask)
        => (float[1, N, BINS] duration_logits, float[1, N, C] d) {
      d = Transpose <perm = [0, 2, 1]> (d_en)
      starts = Constant <value = int64[1] {0}> ()
      ends = Constant <value = int64[1] {1}> ()
      axes = Constant <value = int64[1] {2}> ()
      first = Slice (d, starts, ends, axes)
      zero = Constant <value = float[1] {0}> ()
      ten = Constant <value = float[1] {10}> ()
      z = Mul (first, zero)
      l = Add (z, ten)
      reps = Constant <value = int64[3] {1, 1, BINS}> ()
      duration_logits = Tile (l, reps)
    })",
                    "BINS", framesPerToken);
}

// source_har is channel 0 of en times zero, so it is all zeros; f0_pred adds s[:, 0:1], broadcast
// along F, to those zeros.
std::string styleTTS2SourceOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    source (float[1, H, F] en, float[1, 128] s) => (float[1, 1, F] source_har, float[1, F] n_pred, float[1, F] f0_pred) {
      starts = Constant <value = int64[1] {0}> ()
      ends = Constant <value = int64[1] {1}> ()
      axes = Constant <value = int64[1] {1}> ()
      e0 = Slice (en, starts, ends, axes)
      zero = Constant <value = float[1] {0}> ()
      source_har = Mul (e0, zero)
      flat = Constant <value = int64[2] {1, -1}> ()
      n_pred = Reshape (source_har, flat)
      s0 = Slice (s, starts, ends, axes)
      f0_pred = Add (n_pred, s0)
    })";
}

// Channel 0 of asr and the unsqueezed f0_pred are stacked to [1, 2, F], which needs K equal to F.
// Pairing each column with itself and reshaping to [1, 2, 2F] repeats each frame, so ids [7, 9]
// become [7, 7, 9, 9]. Tiling by 256 repeats the two-channel block, leaving ids on even channels
// and f0 on odd ones.
std::string styleTTS2DecoderPreOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    decoder_pre (float[1, W, F] asr, float[1, K] f0_pred, float[1, K] n_pred, float[1, 128] ref)
        => (float[1, 512, L] x_pre) {
      starts = Constant <value = int64[1] {0}> ()
      ends = Constant <value = int64[1] {1}> ()
      axes = Constant <value = int64[1] {1}> ()
      ids = Slice (asr, starts, ends, axes)
      f0 = Unsqueeze (f0_pred, axes)
      pair = Concat <axis = 1> (ids, f0)
      three = Constant <value = int64[1] {3}> ()
      u = Unsqueeze (pair, three)
      d = Concat <axis = 3> (u, u)
      flat = Constant <value = int64[3] {1, 2, -1}> ()
      r = Reshape (d, flat)
      reps = Constant <value = int64[3] {1, 256, 1}> ()
      x_pre = Tile (r, reps)
    })";
}

// Ids (channel 0) and levels (channel 1) are each repeated 150 times per column and flattened,
// giving 300 F samples. n runs over all of them from 0, step is 2π/24000 per hertz, and ref[0]
// scales the whole waveform; id 2 gives 200 Hz.
std::string styleTTS2DecoderUpsampleOnnx() {
  return R"(
    <ir_version: 8, opset_import: ["" : 17]>
    decoder_upsample (float[1, 512, L] x_pre, float[1, 128] ref, float[1, 1, M] har_source) => (float[S] waveform) {
      s0 = Constant <value = int64[1] {0}> ()
      e1 = Constant <value = int64[1] {1}> ()
      e2 = Constant <value = int64[1] {2}> ()
      ids = Slice (x_pre, s0, e1, e1)
      lvl = Slice (x_pre, e1, e2, e1)
      ax3 = Constant <value = int64[1] {3}> ()
      idc = Unsqueeze (ids, ax3)
      lvc = Unsqueeze (lvl, ax3)
      reps = Constant <value = int64[4] {1, 1, 1, 150}> ()
      idt = Tile (idc, reps)
      lvt = Tile (lvc, reps)
      flat = Constant <value = int64[1] {-1}> ()
      idf = Reshape (idt, flat)
      lvf = Reshape (lvt, flat)
      count = Shape (idf)
      limit = Squeeze (count, s0)
      start = Constant <value = int64 {0}> ()
      delta = Constant <value = int64 {1}> ()
      index = Range (start, limit, delta)
      n = Cast <to = 1> (index)
      fifty = Constant <value = float[1] {50}> ()
      hundred = Constant <value = float[1] {100}> ()
      step = Constant <value = float[1] {0.000261799388}> ()
      fs = Mul (idf, fifty)
      freq = Add (fs, hundred)
      omega = Mul (freq, step)
      phase = Mul (n, omega)
      wave = Sin (phase)
      amp = Slice (ref, s0, e1, e1)
      ampf = Reshape (amp, flat)
      scaled = Mul (wave, ampf)
      waveform = Add (scaled, lvf)
    })";
}

fs::path writeStyleTTS2Bundles(const fs::path& folder, const StyleTTS2ModelSpec& layout) {
  fs::create_directories(folder);
  // The default bert and sampler graphs take 57 tokens; the bucket copies add 64, 128 and 256
  // under a "_t" suffix, which makes six more graphs.
  std::vector<std::pair<std::string, std::string>> bundles = {
      {"text_encoder_fp16", styleTTS2TextEncoderOnnx()},
      {"bert_fp16", styleTTS2BertOnnx(57)},
      {"ref_encoder_fp16", styleTTS2RefEncoderOnnx()},
      {"fused_diffusion_sampler_fp16", styleTTS2SamplerOnnx(57)},
      {"duration_predictor_fp16", styleTTS2DurationPredictorOnnx(layout.framesPerToken)},
      {"fused_f0n_har_source", styleTTS2SourceOnnx()},
      {"decoder_pre_fp16", styleTTS2DecoderPreOnnx()},
      {"decoder_upsample_fp16", styleTTS2DecoderUpsampleOnnx()},
  };
  if (layout.buckets) {
    for (const int bucket : {64, 128, 256}) {
      bundles.emplace_back("bert_fp16_t" + std::to_string(bucket), styleTTS2BertOnnx(bucket));
      bundles.emplace_back("fused_diffusion_sampler_fp16_t" + std::to_string(bucket), styleTTS2SamplerOnnx(bucket));
    }
  }
  for (const auto& [name, onnx] : bundles) {
    // Omit entries are matched against the bundle name with ".mlmodelc" appended, such as
    // "bert_fp16.mlmodelc".
    if (std::find(layout.omit.begin(), layout.omit.end(), name + ".mlmodelc") != layout.omit.end()) continue;
    writeModelFolder(folder, name, onnx);
  }
  return folder;
}

std::string styleTTS2LexiconJson(const std::map<std::string, std::vector<std::string>>& lower,
                                 const std::map<std::string, std::vector<std::string>>& caseSensitive) {
  return nlohmann::json{{"lower", lower}, {"caseSensitive", caseSensitive}}.dump();
}

std::string styleTTS2DefaultLexiconJson() {
  return styleTTS2LexiconJson(
      {{"hello", {"h", "\u0259", "l", "\u02C8", "O"}}, {"world", {"w", "\u02C8", "\u025C", "\u0279", "l", "d"}}},
      {{"NASA", {"n", "\u02C8", "\u00E6", "s", "\u0259"}}});
}

void addStyleTTS2Repository(FakeModelHub& hub, const fs::path& scratch, const StyleTTS2ModelSpec& layout,
                            const std::string& lexiconJson) {
  const fs::path bundles = writeStyleTTS2Bundles(scratch / "styletts2", layout);
  addFolder(hub, kStyleTTS2Repository, bundles, std::string(kStyleTTS2HubFolder) + "/");

  std::map<std::string, int> graphemes;
  std::map<int, std::string> phonemes;
  // Letters a to z map to ids 5 to 30 in both directions, so each letter is its own phoneme; 'c'
  // is 7.
  for (char c = 'a'; c <= 'z'; ++c) {
    graphemes[std::string(1, c)] = c - 'a' + 5;
    phonemes[c - 'a' + 5] = std::string(1, c);
  }
  const fs::path g2p = scratch / "g2p";
  writeEnglishG2PFiles(g2p, graphemes, phonemes);
  addFolder(hub, kKokoroHubRepository, g2p, "");
  // An empty lexiconJson adds no lexicon file at all.
  if (!lexiconJson.empty()) hub.addFile(kKokoroHubRepository, "us_lexicon_cache.json", lexiconJson);
}

}  // namespace voxl::testing
