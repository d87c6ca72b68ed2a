#include "testing/Qwen3ModelBuilder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

// Every text graph starts with this IR version 8, default-opset 17 header.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

std::string str(std::int64_t v) { return std::to_string(v); }

// Creates the parent folders first and throws when the flush reports a write failure.
void writeText(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// IEEE binary16 of a float that needs no rounding care (test values).
std::uint16_t half(float value) {
  // Copies the float's bits, moves the sign to bit 15 and rebiases the exponent from 127 to 15. It
  // keeps the top 10 mantissa bits and drops the rest. For example, 1.0f (0x3F800000) gives
  // exponent 15 and mantissa 0, which is 0x3C00, and 0.5f gives 0x3800.
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  const std::uint32_t mantissa = (bits >> 13) & 0x3FFu;
  // Positive and negative zero keep only their sign.
  if ((bits & 0x7FFFFFFFu) == 0) return static_cast<std::uint16_t>(sign);
  // An exponent of 0 or below (too small, including subnormals) or 31 and above (too large,
  // infinity, NaN) cannot be written in this form.
  if (exponent <= 0 || exponent >= 31) throw std::invalid_argument("embedding value out of float16 range");
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exponent) << 10 | mantissa);
}

}  // namespace

fs::path writeQwen3Encoder(const fs::path& parent, const std::string& name, int framesPerWindow, bool asPackage,
                           const std::string& outputName) {
  // The graph slices mel band 0 and every 8th of the 100 frames (0, 8, …, 96, which makes 13) and
  // keeps the first framesPerWindow. It transposes them to [1, frames, 1] as the ids and builds a
  // column of ones as ids × 0 + 1. It then concatenates ones, ids and 1022 zeros into 1024
  // elements per frame.
  SmallModel model;
  model.onnxText = std::string(kHeader) + "encoder (float[1, 128, 100] mel_input) => (float[1, " +
                   str(framesPerWindow) + ", 1024] " + outputName +
                   ") {\n"
                   "  starts = Constant<value = int64[2] {0, 0}>()\n"
                   "  ends = Constant<value = int64[2] {1, 100}>()\n"
                   "  axes = Constant<value = int64[2] {1, 2}>()\n"
                   "  steps = Constant<value = int64[2] {1, 8}>()\n"
                   "  picked = Slice(mel_input, starts, ends, axes, steps)\n"
                   "  limit = Constant<value = int64[1] {" +
                   str(framesPerWindow) +
                   "}>()\n"
                   "  zero = Constant<value = int64[1] {0}>()\n"
                   "  frameAxis = Constant<value = int64[1] {2}>()\n"
                   "  kept = Slice(picked, zero, limit, frameAxis)\n"
                   "  ids = Transpose<perm = [0, 2, 1]>(kept)\n"
                   "  flagZero = Mul(ids, zeroF)\n"
                   "  oneF = Constant<value = float[1] {1}>()\n"
                   "  flags = Add(flagZero, oneF)\n"
                   "  " +
                   outputName + " = Concat<axis = 2>(flags, ids, padding)\n}\n";
  // zeroF is the multiplier that turns ids into zeros; padding has framesPerWindow × 1022 zeros so
  // that 1 + 1 + 1022 = 1024.
  model.initializers.push_back({"zeroF", {1}, {0.0f}, false});
  model.initializers.push_back({"padding",
                                {1, framesPerWindow, 1022},
                                std::vector<float>(static_cast<std::size_t>(framesPerWindow) * 1022),
                                false});
  // A package is a "<name>.mlpackage" folder that holds only model.onnx, written from the same
  // SmallModel.
  if (!asPackage) return writeModelFolder(parent, name, model);
  const fs::path package = parent / (name + ".mlpackage");
  fs::create_directories(package);
  std::ofstream(package / "model.onnx", std::ios::binary) << onnxModelBytes(model);
  return package;
}

fs::path writeQwen3Decoder(const fs::path& parent, const std::string& name, int logitsCount, bool float16Logits,
                           const std::string& logitsName) {
  // The prefill (L > 1) stores elements 0 and 1 of each hidden row, padded to 512 rows, as memory,
  // and L as prompt_length. Later calls pass both through. Audio rows are rows below prompt_length
  // whose flag is 1. CumSum numbers them from 0, and the step picks the row whose number equals
  // mask width − prompt_length (0 at prefill). Example: a 20-row prompt and a mask of width 21
  // pick the second audio row. When no row matches, or a check fails, the token is 151645.
  SmallModel model;
  model.onnxText = std::string(kHeader) +
                   "decoder (float[1, L, 1024] hidden_states, float[1, L, 128] position_cos, float[1, L, 128] "
                   "position_sin, float[1, 1, Q, K] attention_mask, float[512, 2] memory, float[1] prompt_length) => "
                   "(float[1, 1, " +
                   str(logitsCount) + "] " + logitsName +
                   R"(, float[512, 2] memory_out, float[1] prompt_length_out) {
  one = Constant<value = float[1] {1}>()
  zeroF = Constant<value = float[1] {0}>()
  flatOne = Constant<value = int64[1] {1}>()
  endToken = Constant<value = float[1] {151645}>()
  hiddenShape = Shape(hidden_states)
  axisOne = Constant<value = int64[1] {1}>()
  lengthI = Gather<axis = 0>(hiddenShape, axisOne)
  length = Cast<to = 1>(lengthI)
  isPrefill = Greater(length, one)
  zeroI = Constant<value = int64[1] {0}>()
  twoI = Constant<value = int64[1] {2}>()
  lastAxis = Constant<value = int64[1] {2}>()
  firstTwo = Slice(hidden_states, zeroI, twoI, lastAxis)
  rowShape = Constant<value = int64[2] {-1, 2}>()
  rows = Reshape(firstTwo, rowShape)
  capacity = Constant<value = int64[1] {512}>()
  missing = Sub(capacity, lengthI)
  pads = Concat<axis = 0>(zeroI, zeroI, missing, zeroI)
  padded = Pad(rows, pads)
  memory_out = Where(isPrefill, padded, memory)
  prompt_length_out = Where(isPrefill, length, prompt_length)
  usedB = Greater(prompt_length, zeroF)
  reused = And(isPrefill, usedB)
  maskShape = Shape(attention_mask)
  axisThree = Constant<value = int64[1] {3}>()
  widthI = Gather<axis = 0>(maskShape, axisThree)
  width = Cast<to = 1>(widthI)
  position = Sub(width, one)
  stepOffset = Sub(position, prompt_length_out)
  stepIndex = Add(stepOffset, one)
  index = Where(isPrefill, zeroF, stepIndex)
  column0Start = Constant<value = int64[1] {0}>()
  column0End = Constant<value = int64[1] {1}>()
  column1End = Constant<value = int64[1] {2}>()
  columnAxis = Constant<value = int64[1] {1}>()
  col0 = Slice(memory_out, column0Start, column0End, columnAxis)
  col1 = Slice(memory_out, column0End, column1End, columnAxis)
  flatShape = Constant<value = int64[1] {512}>()
  flags0 = Reshape(col0, flatShape)
  ids = Reshape(col1, flatShape)
  audioB = Equal(flags0, one)
  audioF = Cast<to = 1>(audioB)
  insideB = Less(rowIds, prompt_length_out)
  inside = Cast<to = 1>(insideB)
  audio = Mul(audioF, inside)
  rowAxis = Constant<value = int64[1] {0}>()
  counted = CumSum(audio, rowAxis)
  audioIndex = Sub(counted, one)
  pickB = Equal(audioIndex, index)
  pickF = Cast<to = 1>(pickB)
  pick = Mul(pickF, audio)
  has = ReduceSum<keepdims = 1>(pick)
  pickedIds = Mul(pick, ids)
  id = ReduceSum<keepdims = 1>(pickedIds)
  offset = Sub(id, endToken)
  shift = Mul(has, offset)
  answer = Add(endToken, shift)
  lastStart = Constant<value = int64[3] {-1, 0, 0}>()
  lastEnd = Constant<value = int64[3] {2147483647, 1, 1}>()
  lastAxes = Constant<value = int64[3] {1, 2, 0}>()
  lastCos = Slice(position_cos, lastStart, lastEnd, lastAxes)
  oneShape = Constant<value = int64[1] {1}>()
  lastCosFlat = Reshape(lastCos, oneShape)
  lastPrefill = Sub(length, one)
  lastPosition = Where(isPrefill, lastPrefill, position)
  expectedCos = Cos(lastPosition)
  cosError = Sub(lastCosFlat, expectedCos)
  cosErrorAbs = Abs(cosError)
  tolerance = Constant<value = float[1] {0.001}>()
  cosOk = Less(cosErrorAbs, tolerance)
  cosBad = Not(cosOk)
  queryAxis = Constant<value = int64[1] {2}>()
  queriesI = Gather<axis = 0>(maskShape, queryAxis)
  queryOnes = ConstantOfShape<value = float[1] {1}>(queriesI)
  queryCount = CumSum(queryOnes, rowAxis)
  queryIds = Sub(queryCount, one)
  columnShape = Constant<value = int64[2] {-1, 1}>()
  queryColumn = Reshape(queryIds, columnShape)
  keyOnes = ConstantOfShape<value = float[1] {1}>(widthI)
  keyCount = CumSum(keyOnes, rowAxis)
  keyIds = Sub(keyCount, one)
  futureB = Greater(keyIds, queryColumn)
  futureF = Cast<to = 1>(futureB)
  maskLimit = Constant<value = float[1] {-10000}>()
  hiddenB = Less(attention_mask, maskLimit)
  hiddenF = Cast<to = 1>(hiddenB)
  maskDiff = Sub(hiddenF, futureF)
  maskDiffAbs = Abs(maskDiff)
  maskWrong = ReduceMax<keepdims = 1>(maskDiffAbs)
  maskWrongFlat = Reshape(maskWrong, flatOne)
  maskWrongB = Greater(maskWrongFlat, zeroF)
  maskBad = And(isPrefill, maskWrongB)
  stepBad = Or(reused, cosBad)
  bad = Or(stepBad, maskBad)
  token = Where(bad, endToken, answer)
  hotB = Equal(vocabularyIds, token)
  hot = Cast<to = 1>(hotB)
  logitsShape = Constant<value = int64[3] {1, 1, -1}>()
  )" + logitsName + R"( = Reshape(hot, logitsShape)
}
)";
  // rowIds 0..511 limit the audio rows to the prompt, and vocabularyIds 0..logitsCount−1 are
  // compared with the token to build the one-hot logits.
  std::vector<float> rowIds(512), vocabularyIds(static_cast<std::size_t>(logitsCount));
  for (int i = 0; i < 512; ++i) rowIds[static_cast<std::size_t>(i)] = static_cast<float>(i);
  for (int i = 0; i < logitsCount; ++i) vocabularyIds[static_cast<std::size_t>(i)] = static_cast<float>(i);
  model.initializers.push_back({"rowIds", {512}, rowIds, false});
  model.initializers.push_back({"vocabularyIds", {logitsCount}, vocabularyIds, false});
  // States map memory to memory_out and prompt_length to prompt_length_out. With float16Logits the
  // JSON also gets an entry like "outputs": {"logits": {"dataType": "float16"}}.
  model.descriptionJson =
      std::string(
          "{\"states\": {\"memory\": {\"output\": \"memory_out\"}, \"prompt_length\": "
          "{\"output\": \"prompt_length_out\"}}") +
      (float16Logits ? ", \"outputs\": {\"" + logitsName + "\": {\"dataType\": \"float16\"}}" : "") + "}";
  return writeModelFolder(parent, name, model);
}

// The 8-byte header holds vocab and then hidden as little-endian 32-bit values. Each given row is
// written as float16 values starting at byte 8 + id × 2048; id 3, for example, starts at 6152.
void writeQwen3Embeddings(const fs::path& file, const std::map<std::int64_t, std::vector<float>>& rows,
                          std::uint32_t vocab, std::uint32_t hidden, std::int64_t extraBytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  {
    // The stream is closed at the end of this block before resize_file sets the size.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::uint8_t header[8] = {static_cast<std::uint8_t>(vocab),        static_cast<std::uint8_t>(vocab >> 8),
                                    static_cast<std::uint8_t>(vocab >> 16),  static_cast<std::uint8_t>(vocab >> 24),
                                    static_cast<std::uint8_t>(hidden),       static_cast<std::uint8_t>(hidden >> 8),
                                    static_cast<std::uint8_t>(hidden >> 16), static_cast<std::uint8_t>(hidden >> 24)};
    out.write(reinterpret_cast<const char*>(header), 8);
    for (const auto& [id, values] : rows) {
      out.seekp(static_cast<std::streamoff>(8 + id * 1024 * 2));
      for (float v : values) {
        const std::uint16_t h = half(v);
        const char bytes[2] = {static_cast<char>(h & 0xFF), static_cast<char>(h >> 8)};
        out.write(bytes, 2);
      }
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  }
  // The rest is a hole that reads as zeros.
  fs::resize_file(file, static_cast<std::uintmax_t>(8 + 151936LL * 1024 * 2 + extraBytes));
}

// Bytes 33–126, 161–172 and 174–255 keep their own code point. The remaining 68 bytes (0–32,
// 127–160, 173) take 256 + their rank among those bytes. Every code point is at most 323, so one
// or two UTF-8 bytes are enough. Example: space (32) has rank 32, becomes U+0120 and is written as
// C4 A0.
std::string qwen3ByteLevel(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    unsigned codePoint = b;
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
      // The 68 other bytes, in increasing order, take 256, 257, ...
      unsigned rank = 0;
      // The rank is the count of non-kept bytes below b.
      for (unsigned x = 0; x < b; ++x)
        if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++rank;
      codePoint = 256 + rank;
    }
    if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
    } else {
      out += static_cast<char>(0xC0 | (codePoint >> 6));
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
  }
  return out;
}

// Id 5 becomes U+0120 followed by "w5".
std::string qwen3TokenText(std::int64_t id) { return qwen3ByteLevel(" w" + std::to_string(id)); }

void writeQwen3Vocabulary(const fs::path& file, std::int64_t first, std::int64_t last,
                          const std::map<std::string, std::int64_t>& extra) {
  // "<asr_text>" comes first, then first..last, then `extra`. Extra texts are inserted without
  // JSON escaping, and an id or text may repeat.
  std::string json = "{\"<asr_text>\": 151704";
  for (std::int64_t id = first; id <= last; ++id)
    json.append(",\"").append(qwen3TokenText(id)).append("\": ").append(str(id));
  for (const auto& [text, id] : extra) json.append(",\"").append(text).append("\": ").append(str(id));
  writeText(file, json + "}");
}

// Writes the embeddings with default arguments (no rows, real size) and a vocabulary for ids 0 to
// 2000 plus the extras.
void writeQwen3Bundle(const fs::path& folder, const Qwen3BundleOptions& options) {
  fs::create_directories(folder);
  writeQwen3Encoder(folder, "qwen3_asr_audio_encoder_v2", options.encoderFramesPerWindow, options.encoderAsPackage,
                    options.encoderOutputName);
  writeQwen3Decoder(folder, "qwen3_asr_decoder_stateful", options.logitsCount, options.float16Logits,
                    options.logitsName);
  writeQwen3Embeddings(folder / "qwen3_asr_embeddings.bin");
  writeQwen3Vocabulary(folder / "vocab.json", 0, 2000, options.extraVocabulary);
}

}  // namespace voxl::testing
