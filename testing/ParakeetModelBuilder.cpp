/*
 * Writes small ONNX models with the feature names and shapes of the Parakeet TDT preprocessor,
 * encoder, decoder and joint, assembles them into per-version folders, and produces matching audio
 * and vocabularies. parakeetToneBursts encodes token k as a square wave of amplitude k / 1000. The
 * preprocessor reduces each 1280-sample frame to its mean |x|, the encoder copies that into every
 * hidden row, and the joint multiplies by 1000 and rounds to recover k. The joint compares k with
 * the last token, which the decoder spreads over its 640 outputs, so it emits k once and then the
 * blank. writeScriptedJoint answers from per-frame tables instead.
 */
#include "testing/ParakeetModelBuilder.h"

#include <fstream>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"
#include "testing/TextFile.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
constexpr int kDecoderWidth = 640;
constexpr int kSamplesPerFrame = 1280;

std::string str(int v) { return std::to_string(v); }

// Multiplies the dims together; an empty shape gives a single value.
ModelInitializer filled(const std::string& name, std::vector<std::int64_t> shape, float value) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return ModelInitializer{name, std::move(shape), std::vector<float>(static_cast<std::size_t>(n), value), false};
}

// Frame levels of the audio: [1, 1, floor(N / 1280)] of mean |x|, then the frame count of
// "audio_length".
std::string frameLevelNodes(const std::string& levels, const std::string& lengthOut) {
  // Example: N = 3000 samples gives 2 frames and drops the last 440. The length output comes from
  // audio_length alone, floored the same way, so it differs from the frame count when audio_length
  // differs from N.
  return R"(
  shape = Shape(audio_signal)
  axisOne = Constant<value = int64[1] {1}>()
  sampleCount = Gather<axis = 0>(shape, axisOne)
  frameSize = Constant<value = int64[1] {1280}>()
  frameCount = Div(sampleCount, frameSize)
  usable = Mul(frameCount, frameSize)
  zeroIndex = Constant<value = int64[1] {0}>()
  trimmed = Slice(audio_signal, zeroIndex, usable, axisOne)
  blockShape = Constant<value = int64[3] {1, -1, 1280}>()
  blocks = Reshape(trimmed, blockShape)
  magnitude = Abs(blocks)
  level = ReduceMean<axes = [2], keepdims = 1>(magnitude)
  )" + levels +
         R"( = Transpose<perm = [0, 2, 1]>(level)
  lengthF = Cast<to = 1>(audio_length)
  frameSizeF = Constant<value = float[1] {1280}>()
  ratio = Div(lengthF, frameSizeF)
  floored = Floor(ratio)
  )" + lengthOut +
         R"( = Cast<to = 6>(floored)
)";
}

}  // namespace

std::string parakeetRepositoryFolderName(ParakeetVersion version) {
  switch (version) {
    case ParakeetVersion::v2: return "parakeet-tdt-0.6b-v2";
    case ParakeetVersion::v3: return "parakeet-tdt-0.6b-v3";
    case ParakeetVersion::tdtCtc110m: return "parakeet-tdt-ctc-110m";
    case ParakeetVersion::tdtJa: return "parakeet-ja";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

// The blank id also sets the vocabulary size written by writeParakeetRepository: ids 0 ... blank −
// 1.
int parakeetBlankId(ParakeetVersion version) {
  switch (version) {
    case ParakeetVersion::v3: return 8192;
    case ParakeetVersion::tdtJa: return 3072;
    default: return 1024;
  }
}

int parakeetEncoderHiddenSize(ParakeetVersion version) { return version == ParakeetVersion::tdtCtc110m ? 512 : 1024; }
int parakeetDecoderLayers(ParakeetVersion version) { return version == ParakeetVersion::tdtCtc110m ? 1 : 2; }

fs::path writeParakeetPreprocessor(const fs::path& parent, const std::string& name, bool fused) {
  SmallModel model;
  // The fused variant also does the encoder's job: each of its 512 rows is the frame level, and
  // 512 matches tdtCtc110m's hidden size.
  if (fused) {
    model.onnxText = std::string(kHeader) +
                     "preprocessor (float[1, N] audio_signal, int32[1] audio_length) => (float[1, 512, F] encoder, "
                     "int32[1] encoder_length) {" +
                     frameLevelNodes("mel", "encoder_length") + "  encoder = Mul(mel, widen)\n}\n";
    model.initializers.push_back(filled("widen", {1, 512, 1}, 1.0f));
  } else {
    model.onnxText = std::string(kHeader) +
                     "preprocessor (float[1, N] audio_signal, int32[1] audio_length) => (float[1, 1, F] mel, "
                     "int32[1] mel_length) {" +
                     frameLevelNodes("mel", "mel_length") + "}\n";
  }
  return writeModelFolder(parent, name, model);
}

fs::path writeParakeetEncoder(const fs::path& parent, const std::string& name, int hiddenSize) {
  SmallModel model;
  // mel [1, 1, F] times widen [1, H, 1] broadcasts to [1, H, F], each column holding one frame's
  // level; the length passes through unchanged.
  model.onnxText = std::string(kHeader) + "encoder (float[1, 1, F] mel, int32[1] mel_length) => (float[1, " +
                   str(hiddenSize) +
                   ", F] encoder, int32[1] encoder_length) {\n"
                   "  encoder = Mul(mel, widen)\n"
                   "  encoder_length = Identity(mel_length)\n}\n";
  model.initializers.push_back(filled("widen", {1, hiddenSize, 1}, 1.0f));
  return writeModelFolder(parent, name, model);
}

fs::path writeParakeetDecoder(const fs::path& parent, const std::string& name, int layers, bool projectionTimeFirst) {
  // Broadcasting the [1, 1] target against spread makes every element of decoder the target token;
  // h_out counts calls by adding 1, and c_out discards c_in and holds the token in every element.
  const std::string state = "float[" + str(layers) + ", 1, 640]";
  // Only the layout changes: time-first [1, 1, 640] or channel-first [1, 640, 1].
  const std::string projection = projectionTimeFirst ? "float[1, 1, 640]" : "float[1, 640, 1]";
  SmallModel model;
  model.onnxText = std::string(kHeader) + "decoder (int32[1, 1] targets, int32[1] target_length, " + state + " h_in, " +
                   state + " c_in) => (" + projection + " decoder, " + state + " h_out, " + state +
                   " c_out) {\n"
                   "  target = Cast<to = 1>(targets)\n"
                   "  decoder = Mul(target, spread)\n"
                   "  one = Constant<value = float[1] {1}>()\n"
                   "  h_out = Add(h_in, one)\n"
                   "  zero = Constant<value = float[1] {0}>()\n"
                   "  cleared = Mul(c_in, zero)\n"
                   "  c_out = Add(cleared, target)\n}\n";
  model.initializers.push_back(filled("spread",
                                      projectionTimeFirst ? std::vector<std::int64_t>{1, 1, kDecoderWidth}
                                                          : std::vector<std::int64_t>{1, kDecoderWidth, 1},
                                      1.0f));
  return writeModelFolder(parent, name, model);
}

fs::path writeParakeetJoint(const fs::path& parent, const std::string& name, int hiddenSize, int blankId,
                            bool withTopK) {
  std::string outputs = "int32[1, 1, 1] token_id, float[1, 1, 1] token_prob, int32[1, 1, 1] duration";
  if (withTopK) outputs += ", int32[1, 1, 1, 4] top_k_ids, float[1, 1, 1, 4] top_k_logits";
  // k = round(1000 × element 0 of the encoder step) undoes the tone amplitude. A frame is new when
  // k is neither 0 nor the last token. A new frame gives token k, probability 0.8 and duration k
  // mod 5; any other frame gives the blank, 0.9 and duration 1. Example: k = 7 after the blank
  // gives 7, 0.8 and duration 2; k = 10 gives duration 0.
  std::string text = std::string(kHeader) + "joint (float[1, " + str(hiddenSize) +
                     ", 1] encoder_step, float[1, 640, 1] decoder_step) => (" + outputs + R"() {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {1}>()
  axis = Constant<value = int64[1] {1}>()
  level = Slice(encoder_step, start, end, axis)
  last = Slice(decoder_step, start, end, axis)
  thousand = Constant<value = float[1] {1000}>()
  scaled = Mul(level, thousand)
  k = Round(scaled)
  zero = Constant<value = float[1] {0}>()
  one = Constant<value = float[1] {1}>()
  sameB = Equal(k, last)
  silentB = Equal(k, zero)
  same = Cast<to = 1>(sameB)
  silent = Cast<to = 1>(silentB)
  notSame = Sub(one, same)
  notSilent = Sub(one, silent)
  isNew = Mul(notSame, notSilent)
  blank = Constant<value = float[1] {)" +
                     str(blankId) + R"(}>()
  diff = Sub(k, blank)
  step = Mul(isNew, diff)
  tokenF = Add(blank, step)
  token_id = Cast<to = 6>(tokenF)
  blankProb = Constant<value = float[1] {0.9}>()
  probDrop = Constant<value = float[1] {0.1}>()
  drop = Mul(isNew, probDrop)
  token_prob = Sub(blankProb, drop)
  five = Constant<value = float[1] {5}>()
  fifth = Div(k, five)
  whole = Floor(fifth)
  multiple = Mul(whole, five)
  kmod = Sub(k, multiple)
  kmodLess = Sub(kmod, one)
  extra = Mul(isNew, kmodLess)
  durationF = Add(one, extra)
  duration = Cast<to = 6>(durationF)
)";
  // The top-K ids are the chosen token and the next three ids; the logits are fixed at 4, 3, 2, 1.
  if (withTopK)
    text += R"(  offsets = Constant<value = float[1, 1, 1, 4] {0, 1, 2, 3}>()
  idsF = Add(tokenF, offsets)
  top_k_ids = Cast<to = 6>(idsF)
  top_k_logits = Constant<value = float[1, 1, 1, 4] {4, 3, 2, 1}>()
)";
  text += "}\n";
  return writeModelFolder(parent, name, text);
}

// Even ids spell their digits with a ... j and odd ids with а ... й, after the U+2581 word marker:
// 12 gives "▁bc", and 7 gives the marker followed by U+0437.
std::string parakeetTokenText(int id) {
  if (id == 0) return "<unk>";
  std::string digits = std::to_string(id);
  std::string text = "\u2581";
  for (char d : digits) {
    const int digit = d - '0';
    if (id % 2 == 0) {
      text += static_cast<char>('a' + digit);
    } else {
      // а (U+0430) ... й (U+0439): two UTF-8 bytes, D0 B0 ... D0 B9.
      text += static_cast<char>(0xD0);
      text += static_cast<char>(0xB0 + digit);
    }
  }
  return text;
}

// Texts are inserted without JSON escaping, and parakeetTokenText produces no quote or backslash.
// asObject gives {"0":"<unk>",...}; otherwise the result is an array in id order.
void writeParakeetVocabulary(const fs::path& file, int count, bool asObject) {
  std::string json = asObject ? "{" : "[";
  for (int id = 0; id < count; ++id) {
    if (id) json += ",";
    if (asObject) json.append(1, '"').append(std::to_string(id)).append("\":");
    json.append(1, '"').append(parakeetTokenText(id)).append(1, '"');
  }
  json += asObject ? "}" : "]";
  writeTextFile(file, json);
}

fs::path writeParakeetRepository(const fs::path& modelsRoot, const ParakeetRepositoryOptions& options) {
  const ParakeetVersion version = options.version;
  const fs::path folder = modelsRoot / parakeetRepositoryFolderName(version);
  fs::create_directories(folder);
  const int hidden = parakeetEncoderHiddenSize(version);
  // tdtCtc110m uses the fused preprocessor, so it gets no separate encoder model.
  const bool fused = version == ParakeetVersion::tdtCtc110m;
  writeParakeetPreprocessor(folder, "Preprocessor", fused);
  // The int4 name applies only to v3; for any other version the option is ignored.
  if (!fused)
    writeParakeetEncoder(folder, version == ParakeetVersion::v3 && options.int4Encoder ? "EncoderInt4" : "Encoder",
                         hidden);
  const bool ja = version == ParakeetVersion::tdtJa;
  // Only v2's decoder uses the time-first projection layout.
  writeParakeetDecoder(folder, ja ? "Decoderv2" : "Decoder", parakeetDecoderLayers(version),
                       version == ParakeetVersion::v2);
  // The model names differ per version. Only v3's joint carries top-K outputs, and each joint
  // answers the version's blank id when no new token appears.
  const std::string joint = version == ParakeetVersion::v3 ? "JointDecisionv3" : ja ? "Jointerv2" : "JointDecision";
  writeParakeetJoint(folder, joint, hidden, parakeetBlankId(version), version == ParakeetVersion::v3);
  // The file is named vocab.json for tdtJa and parakeet_vocab.json otherwise, with one entry per
  // id below the blank.
  if (options.writeVocabulary)
    writeParakeetVocabulary(folder / (ja ? "vocab.json" : "parakeet_vocab.json"), parakeetBlankId(version),
                            options.vocabularyAsObject);
  return folder;
}

std::vector<float> parakeetToneBursts(const std::vector<ToneBurst>& bursts, int totalFrames) {
  std::vector<float> audio(static_cast<std::size_t>(totalFrames) * kSamplesPerFrame, 0.0f);
  for (const ToneBurst& burst : bursts) {
    // The square wave's mean |x| equals the amplitude exactly, so the preprocessor's level is
    // token / 1000 and the joint recovers the token: token 7 gives 0.007.
    const float amplitude = static_cast<float>(burst.token) / 1000.0f;
    // Frames past totalFrames are dropped, and a later burst overwrites shared frames.
    for (int f = burst.frame; f < burst.frame + burst.frames && f < totalFrames; ++f)
      for (int i = 0; i < kSamplesPerFrame; ++i)
        // A 500 Hz square wave: the sign flips every 16 samples.
        audio[static_cast<std::size_t>(f) * kSamplesPerFrame + static_cast<std::size_t>(i)] =
            (i / 16) % 2 == 0 ? amplitude : -amplitude;
  }
  return audio;
}

fs::path writeScriptedJoint(const fs::path& parent, const std::string& name, const ScriptedJoint& script) {
  const auto frames = static_cast<std::int64_t>(script.frames.size());
  if (frames == 0) throw std::invalid_argument("a scripted joint needs at least one frame");
  SmallModel model;
  std::string outputs =
      "int32[1, 1, " + str(script.tokenIdElements) + "] token_id, float[1, 1, 1] token_prob, int32[1, 1, 1] duration";
  if (script.topKIdsCount > 0)
    outputs += std::string(", ") + (script.topKIdsAsFloat ? "float" : "int32") + "[1, 1, 1, " +
               str(script.topKIdsCount) + "] top_k_ids";
  if (script.topKLogitsCount > 0) outputs += ", float[1, 1, 1, " + str(script.topKLogitsCount) + "] top_k_logits";
  // Element 0 of the encoder step is cast to an int64 row index without rounding and must fall
  // within the tables' frames; that row supplies the token, probability and duration bin.
  std::string text = std::string(kHeader) + "joint (float[1, " + str(script.hiddenSize) +
                     ", 1] encoder_step, float[1, 640, 1] decoder_step) => (" + outputs + R"() {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {1}>()
  axis = Constant<value = int64[1] {1}>()
  level = Slice(encoder_step, start, end, axis)
  flatShape = Constant<value = int64[1] {1}>()
  flat = Reshape(level, flatShape)
  index = Cast<to = 7>(flat)
  oneShape = Constant<value = int64[3] {1, 1, 1}>()
  tokenRow = Gather<axis = 0>(tokens, index)
  tokenF = Reshape(tokenRow, oneShape)
  probRow = Gather<axis = 0>(probabilities, index)
  token_prob = Reshape(probRow, oneShape)
  binRow = Gather<axis = 0>(bins, index)
  binF = Reshape(binRow, oneShape)
  duration = Cast<to = 6>(binF)
)";
  // A wider token_id repeats the same token along axis 2: 3 elements give [t, t, t].
  if (script.tokenIdElements > 1) {
    std::string list;
    for (int i = 0; i < script.tokenIdElements; ++i) list += (i ? ", " : "") + std::string("tokenF");
    text += "  tokenWide = Concat<axis = 2>(" + list + ")\n  token_id = Cast<to = 6>(tokenWide)\n";
  } else {
    text += "  token_id = Cast<to = 6>(tokenF)\n";
  }
  std::vector<float> tokens, probabilities, bins, ids, logits;
  for (const JointScriptStep& step : script.frames) {
    tokens.push_back(static_cast<float>(step.token));
    probabilities.push_back(step.probability);
    bins.push_back(static_cast<float>(step.durationBin));
    // Each frame's top-K row is padded with 0 or cut to the declared count, so the tables stay
    // [frames, count].
    for (int i = 0; i < script.topKIdsCount; ++i)
      ids.push_back(static_cast<std::size_t>(i) < step.topKIds.size() ? static_cast<float>(step.topKIds[i]) : 0.0f);
    for (int i = 0; i < script.topKLogitsCount; ++i)
      logits.push_back(static_cast<std::size_t>(i) < step.topKLogits.size() ? step.topKLogits[i] : 0.0f);
  }
  // These initializer names match the Gather inputs in the graph text.
  model.initializers.push_back({"tokens", {frames}, tokens, false});
  model.initializers.push_back({"probabilities", {frames}, probabilities, false});
  model.initializers.push_back({"bins", {frames}, bins, false});
  if (script.topKIdsCount > 0) {
    text += "  idsShape = Constant<value = int64[4] {1, 1, 1, " + str(script.topKIdsCount) +
            "}>()\n  idsRow = Gather<axis = 0>(topKIds, index)\n";
    // The float variant skips the int32 cast, so top_k_ids keeps float type.
    text += script.topKIdsAsFloat ? "  top_k_ids = Reshape(idsRow, idsShape)\n"
                                  : "  idsF = Reshape(idsRow, idsShape)\n  top_k_ids = Cast<to = 6>(idsF)\n";
    model.initializers.push_back({"topKIds", {frames, script.topKIdsCount}, ids, false});
  }
  if (script.topKLogitsCount > 0) {
    text += "  logitsShape = Constant<value = int64[4] {1, 1, 1, " + str(script.topKLogitsCount) +
            "}>()\n  logitsRow = Gather<axis = 0>(topKLogits, index)\n  top_k_logits = Reshape(logitsRow, "
            "logitsShape)\n";
    model.initializers.push_back({"topKLogits", {frames, script.topKLogitsCount}, logits, false});
  }
  text += "}\n";
  // Assigned last, after the top-K nodes have been appended to text.
  model.onnxText = text;
  return writeModelFolder(parent, name, model);
}

}  // namespace voxl::testing
