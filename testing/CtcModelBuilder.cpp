/*
 * Writes a CTC model folder for tests: a MelSpectrogram model that reduces audio to one level per
 * frame, an AudioEncoder model that turns each level into a token, and optionally vocab.json and
 * tokenizer.json files naming those tokens. The helpers below build audio that encodes chosen
 * tokens: a frame whose level rounds to token + 1 after scaling by 2000 yields that token, and a
 * zero level yields the blank id. ctcTokenAudio writes plain bursts, while ctcSignTokens imprints
 * tokens on existing audio for the signed-level variant.
 */
#include "testing/CtcModelBuilder.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/ModelFolderBuilder.h"
#include "testing/TextFile.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
constexpr const char* kWordMark = "\xE2\x96\x81";

std::string str(int v) { return std::to_string(v); }

// Audio is cut into kCtcFramesPerPass blocks of kCtcSamplesPerFrame samples, and each block is
// averaged into one feature; mel_length is the number of frames, rounded up.
SmallModel melModel(const CtcCompanionOptions& options) {
  const std::string audioShape = options.audioRank2 ? "[1, 240000]" : "[240000]";
  SmallModel model;
  model.onnxText = std::string(kHeader) + "ctcmel (float" + audioShape +
                   " audio, int32[1] audio_length) => (float[1, 1, " + str(kCtcFramesPerPass) +
                   "] melspectrogram_features, int32[1] mel_length) {\n"
                   "  blockShape = Constant<value = int64[3] {1, " +
                   str(kCtcFramesPerPass) + ", " + str(kCtcSamplesPerFrame) + R"(}>()
  blocks = Reshape(audio, blockShape)
  magnitude = )" + std::string(options.signedLevels ? "Identity" : "Abs") +
                   R"((blocks)
  level = ReduceMean<axes = [2], keepdims = 1>(magnitude)
  melspectrogram_features = Transpose<perm = [0, 2, 1]>(level)
  lengthF = Cast<to = 1>(audio_length)
  frameSizeF = Constant<value = float[1] {)" +
                   str(kCtcSamplesPerFrame) + R"(}>()
  ratio = Div(lengthF, frameSizeF)
  rounded = Ceil(ratio)
  mel_length = Cast<to = 6>(rounded)
}
)";
  return model;
}

SmallModel encoderModel(const CtcCompanionOptions& options) {
  const std::string T = str(kCtcFramesPerPass);
  const std::string V = str(kCtcClassCount);
  std::string outputName = "ctc_head_raw_output";
  if (options.head == CtcCompanionOptions::Head::softmax) outputName = "ctc_head_output";
  if (options.head == CtcCompanionOptions::Head::none) outputName = "logits";
  std::string outputType, tail;
  const std::string source = options.head == CtcCompanionOptions::Head::softmax ? "probs" : "scores";
  // Rank 4 moves classes before time as [1, V, 1, T]; rank 2 outputs the per-frame token ids
  // themselves instead of scores.
  if (options.outputRank == 4) {
    outputType = "float[1, " + V + ", 1, " + T + "]";
    tail = "  swapped = Transpose<perm = [0, 2, 1]>(" + source + ")\n  fourShape = Constant<value = int64[4] {1, " + V +
           ", 1, " + T + "}>()\n  " + outputName + " = Reshape(swapped, fourShape)\n";
  } else if (options.outputRank == 2) {
    outputType = "float[1, " + T + "]";
    tail =
        "  twoShape = Constant<value = int64[2] {1, " + T + "}>()\n  " + outputName + " = Reshape(token, twoShape)\n";
  } else {
    outputType = "float[1, " + T + ", " + V + "]";
    tail = "  " + outputName + " = Identity(" + source + ")\n";
  }
  SmallModel model;
  model.onnxText = std::string(kHeader) + "ctcencoder (float[1, 1, " + T +
                   "] melspectrogram_features, int32[1] mel_length, float16[1, 1, 1, 1] input_1) => (" + outputType +
                   " " + outputName + R"() {
  scale = Constant<value = float[1] {2000}>()
  scaled = Mul(melspectrogram_features, scale)
  level = Round(scaled)
  zero = Constant<value = float[1] {0}>()
  silent = Equal(level, zero)
  blank = Constant<value = float[1] {)" +
                   str(kCtcBlankId) + R"(}>()
  one = Constant<value = float[1] {1}>()
  shifted = Sub(level, one)
  token = Where(silent, blank, shifted)
  columnShape = Constant<value = int64[3] {1, )" +
                   T + R"(, 1}>()
  column = Reshape(token, columnShape)
  hit = Equal(column, classIds)
  hitF = Cast<to = 1>(hit)
  ten = Constant<value = float[1] {10}>()
  scores = Mul(hitF, ten)
  probs = Softmax<axis = -1>(scores)
)" + tail + "}\n";
  std::vector<float> ids(kCtcClassCount);
  for (int i = 0; i < kCtcClassCount; ++i) ids[static_cast<size_t>(i)] = static_cast<float>(i);
  model.initializers.push_back({"classIds", {1, 1, kCtcClassCount}, std::move(ids), false});
  return model;
}

}  // namespace

fs::path writeCtcCompanionFolder(const fs::path& folder, const CtcCompanionOptions& options) {
  fs::create_directories(folder);
  writeModelFolder(folder, "MelSpectrogram", melModel(options));
  writeModelFolder(folder, "AudioEncoder", encoderModel(options));

  nlohmann::json letters;
  // The tokenizer letters are the word mark at 0, a to z at 1 to 26 and <unk> at 27.
  letters[kWordMark] = 0;
  for (int i = 0; i < 26; ++i) letters[std::string(1, static_cast<char>('a' + i))] = i + 1;
  letters["<unk>"] = 27;
  if (options.writeVocabulary) {
    nlohmann::ordered_json table;
    // vocab.json covers every id below the blank, and ids past 27 get placeholder names.
    for (int id = 0; id < kCtcBlankId; ++id) {
      std::string text = id == 0    ? std::string(kWordMark)
                         : id <= 26 ? std::string(1, static_cast<char>('a' + id - 1))
                         : id == 27 ? std::string("<unk>")
                                    : "<extra_" + str(id) + ">";
      table[str(id)] = text;
    }
    writeTextFile(folder / "vocab.json", table.dump());
  }
  if (options.writeTokenizer) {
    nlohmann::json root;
    root["model"] = {{"type", "BPE"}, {"vocab", letters}, {"merges", nlohmann::json::array()}};
    writeTextFile(folder / "tokenizer.json", root.dump());
  }
  return folder;
}

std::vector<float> ctcTokenAudio(const std::vector<CtcBurst>& bursts, int totalFrames) {
  std::vector<float> audio(static_cast<size_t>(totalFrames) * kCtcSamplesPerFrame, 0.0f);
  for (const CtcBurst& burst : bursts) {
    // Amplitude (token + 1) / 2000 gives a mean absolute level that maps back to the token;
    // alternating signs leave the signed mean at zero.
    const float amplitude = static_cast<float>(burst.token + 1) / 2000.0f;
    // Frames past totalFrames are skipped, and a later burst overwrites an earlier one on shared
    // frames.
    for (int f = burst.frame; f < burst.frame + burst.frames && f < totalFrames; ++f)
      for (int i = 0; i < kCtcSamplesPerFrame; ++i)
        audio[static_cast<size_t>(f) * kCtcSamplesPerFrame + static_cast<size_t>(i)] =
            (i % 2 == 0) ? amplitude : -amplitude;
  }
  return audio;
}

std::vector<std::int64_t> ctcLetterTokens(std::string_view word) {
  // Every word begins with the word mark 0 and non-lowercase characters are dropped, so "ab" gives
  // {0, 1, 2}.
  std::vector<std::int64_t> tokens{0};
  for (char c : word)
    if (c >= 'a' && c <= 'z') tokens.push_back(c - 'a' + 1);
  return tokens;
}

std::vector<CtcBurst> ctcWordBursts(std::string_view word, int firstFrame) {
  std::vector<CtcBurst> bursts;
  int frame = firstFrame;
  // Each token occupies one frame, one after another from firstFrame.
  for (std::int64_t token : ctcLetterTokens(word)) bursts.push_back({frame++, 1, static_cast<int>(token)});
  return bursts;
}

void ctcSignTokens(std::vector<float>& carrier, const std::vector<CtcBurst>& bursts) {
  // Even samples are made positive and odd ones negative, so that each frame starts from a small
  // signed sum.
  for (size_t i = 0; i + 1 < carrier.size(); i += 2) {
    carrier[i] = std::fabs(carrier[i]);
    carrier[i + 1] = -std::fabs(carrier[i + 1]);
  }
  const int frames = static_cast<int>(carrier.size() / kCtcSamplesPerFrame);
  for (const CtcBurst& burst : bursts) {
    for (int f = burst.frame; f < burst.frame + burst.frames && f < frames; ++f) {
      const size_t first = static_cast<size_t>(f) * kCtcSamplesPerFrame;
      const double target = (burst.token + 1) / 2000.0 * kCtcSamplesPerFrame;  // the frame's sum
      double sum = 0;
      for (int i = 0; i < kCtcSamplesPerFrame; ++i) sum += carrier[first + static_cast<size_t>(i)];
      // Each negative sample turned positive raises the sum by twice its size; flipping stops once
      // another flip would pass the target by more than that sample.
      for (int i = 1; i < kCtcSamplesPerFrame && sum < target - std::fabs(carrier[first + static_cast<size_t>(i)]);
           i += 2) {
        float& sample = carrier[first + static_cast<size_t>(i)];
        sum += 2.0 * std::fabs(sample);
        sample = std::fabs(sample);
      }
      // A frame that cannot reach level token + 1 this way, for example because its samples are
      // too quiet, throws.
      if (std::lround(sum / kCtcSamplesPerFrame * 2000.0) != burst.token + 1)
        throw std::invalid_argument("frame " + str(f) + " cannot carry token " + str(burst.token));
    }
  }
}

}  // namespace voxl::testing
