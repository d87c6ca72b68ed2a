/*
 * Builds a small Mandarin CTC repository from text-form ONNX graphs and a JSON vocabulary.
 * writeCtcZhCnRepository runs the steps in order: it creates the folder, then writes the Parakeet
 * preprocessor, the encoders the options ask for, the decoder and the vocabulary. Both encoder
 * names get the same graph, which passes the mel through with the frames past "length" zeroed. The
 * decoder turns each frame's level into a one-hot row over 7001 classes. ctcZhCnTokenText gives
 * the text of each id in vocab.json.
 */
#include "testing/CtcZhCnModelBuilder.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "testing/ModelFolderBuilder.h"
#include "testing/ParakeetModelBuilder.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

// ONNX text-format header (IR version 8, default opset 17) that begins every graph written here.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
// Blank id and vocabulary size in one: ids 0..6999 are pieces and 7000 is the decoder's last
// class.
constexpr int kBlank = 7000;

// UTF-8 of one code point of the Basic Multilingual Plane.
std::string utf8(unsigned codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    // Three-byte form for U+0800 and up; e.g. U+4E00 gives E4 B8 80.
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

}  // namespace

fs::path writeCtcZhCnEncoder(const fs::path& parent, const std::string& name) {
  // The mask is built without knowing F: audio×0+1 gives ones, CumSum along axis 2 numbers them
  // 1..F, minus one gives 0..F-1, and Less against length keeps earlier frames. E.g. F=5, length 3
  // gives mask 1,1,1,0,0.
  return writeModelFolder(parent, name,
                          std::string(kHeader) +
                              "encoder (float[1, 1, F] audio_signal, int32[1] length) => (float[1, 1, F] "
                              "encoder_output) {\n"
                              "  zero = Constant<value = float[1] {0}>()\n"
                              "  one = Constant<value = float[1] {1}>()\n"
                              "  cleared = Mul(audio_signal, zero)\n"
                              "  ones = Add(cleared, one)\n"
                              "  axis = Constant<value = int64[1] {2}>()\n"
                              "  counted = CumSum(ones, axis)\n"
                              "  index = Sub(counted, one)\n"
                              "  lengthF = Cast<to = 1>(length)\n"
                              "  insideB = Less(index, lengthF)\n"
                              "  inside = Cast<to = 1>(insideB)\n"
                              "  encoder_output = Mul(audio_signal, inside)\n}\n");
}

fs::path writeCtcZhCnDecoder(const fs::path& parent, const std::string& name) {
  SmallModel model;
  // Transpose makes [1, F, 1], so Equal against the [7001] "ids" broadcasts to [1, F, 7001].
  // Silent frames (k = 0) get +7000 and land on the blank. E.g. level 0.1 gives k = 100, so class
  // 100 is 1 and all others are 0. The outputs are 0/1 values, not log-probabilities.
  model.onnxText = std::string(kHeader) +
                   "decoder (float[1, 1, F] encoder_output) => (float[1, F, 7001] ctc_logits) {\n"
                   "  level = Transpose<perm = [0, 2, 1]>(encoder_output)\n"
                   "  thousand = Constant<value = float[1] {1000}>()\n"
                   "  scaled = Mul(level, thousand)\n"
                   "  k = Round(scaled)\n"
                   "  zero = Constant<value = float[1] {0}>()\n"
                   "  silentB = Equal(k, zero)\n"
                   "  silent = Cast<to = 1>(silentB)\n"
                   "  blank = Constant<value = float[1] {7000}>()\n"
                   "  blankShift = Mul(silent, blank)\n"
                   "  token = Add(k, blankShift)\n"
                   "  hotB = Equal(ids, token)\n"
                   "  ctc_logits = Cast<to = 1>(hotB)\n}\n";
  // Class ids 0..7000 as floats, so Equal can compare them with the float token.
  std::vector<float> ids(kBlank + 1);
  for (int i = 0; i <= kBlank; ++i) ids[static_cast<std::size_t>(i)] = static_cast<float>(i);
  model.initializers.push_back({"ids", {kBlank + 1}, ids, false});
  return writeModelFolder(parent, name, model);
}

std::string ctcZhCnTokenText(int id) {
  // Example: id 7 gives U+4E07 alone, and ids 0 and 100 get "▁" in front. The largest id, 6999,
  // gives U+6957, still a three-byte code point.
  return (id % 100 == 0 ? std::string("\u2581") : std::string()) + utf8(0x4E00u + static_cast<unsigned>(id));
}

void writeCtcZhCnVocabulary(const fs::path& file, bool asObject) {
  std::string json = asObject ? "{" : "[";
  // Only ids below the blank are written, so the file has 7000 entries and none for 7000.
  for (int id = 0; id < kBlank; ++id) {
    if (id) json += ",";
    // Appended piece by piece (GCC 12 warns falsely about "\"" + std::string).
    if (asObject) json.append(1, '"').append(std::to_string(id)).append("\":");
    json.append(1, '"').append(ctcZhCnTokenText(id)).append(1, '"');
  }
  json += asObject ? "}" : "]";
  // Parent folders are created first, because the stream cannot create them.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << json;
  // A file that failed to open also leaves the stream failed, so both cases throw here.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

fs::path writeCtcZhCnRepository(const fs::path& modelsRoot, const CtcZhCnRepositoryOptions& options) {
  const fs::path folder = modelsRoot / "parakeet-ctc-zh-cn";
  fs::create_directories(folder);
  // The preprocessor and the decoder are always written; only the encoders and the vocabulary
  // depend on the options.
  writeParakeetPreprocessor(folder, "Preprocessor");
  if (options.int8Encoder) writeCtcZhCnEncoder(folder, "Encoder-v2-int8");
  if (options.fp32Encoder) writeCtcZhCnEncoder(folder, "Encoder-v1-fp32");
  writeCtcZhCnDecoder(folder, "Decoder");
  if (options.writeVocabulary) writeCtcZhCnVocabulary(folder / "vocab.json", options.vocabularyAsObject);
  return folder;
}

}  // namespace voxl::testing
