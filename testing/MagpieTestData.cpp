#include "testing/MagpieTestData.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/ml/MLMultiArrayDataType.h"

namespace voxl::testing {
namespace {

namespace fs = std::filesystem;

void append(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::string npyBytes(const std::vector<std::int64_t>& shape, const std::vector<float>& values, NpyType type,
                     int majorVersion, const std::string& descr) {
  // "(3,)" for one dimension, "(2, 3)" for more, "()" for none.
  std::string shapeText = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) shapeText += ", ";
    shapeText += std::to_string(shape[i]);
  }
  if (shape.size() == 1) shapeText += ",";
  shapeText += ")";
  const std::string typeText = !descr.empty()        ? descr
                               : type == NpyType::f2 ? "<f2"
                               : type == NpyType::f4 ? "<f4"
                                                     : "<i4";
  std::string header = "{'descr': '" + typeText + "', 'fortran_order': False, 'shape': " + shapeText + ", }";
  const size_t prefix = majorVersion == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';

  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(majorVersion));
  out.push_back(0);
  append(out, header.size(), majorVersion == 1 ? 2 : 4);
  out += header;
  for (const float value : values) {
    switch (type) {
      case NpyType::f2:
        append(out, platform::ml::floatToFloat16(value), 2);
        break;
      case NpyType::f4: {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        append(out, bits, 4);
        break;
      }
      case NpyType::i4:
        append(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
        break;
    }
  }
  return out;
}

void writeNpy(const fs::path& file, const std::vector<std::int64_t>& shape, const std::vector<float>& values,
              NpyType type, int majorVersion) {
  writeBytes(file, npyBytes(shape, values, type, majorVersion));
}

float magpieSpeakerValue(int speaker, std::int64_t index) { return static_cast<float>(speaker * 1000 + index); }

float magpieCodebookValue(int codebook, std::int64_t index) { return static_cast<float>(codebook * 100000 + index); }

fs::path writeMagpieConstants(const fs::path& folder, const MagpieConstantsSpec& spec) {
  fs::create_directories(folder);
  for (int s = 0; s < 5; ++s) {
    std::vector<float> values(static_cast<size_t>(spec.speakerContextLength * spec.dModel));
    for (size_t i = 0; i < values.size(); ++i) values[i] = magpieSpeakerValue(s, static_cast<std::int64_t>(i));
    writeNpy(folder / ("speaker_" + std::to_string(s) + ".npy"), {spec.speakerContextLength, spec.dModel}, values);
  }
  for (int k = 0; k < spec.numCodebooks; ++k) {
    std::vector<float> values(static_cast<size_t>(spec.numCodesPerCodebook * spec.dModel));
    for (size_t i = 0; i < values.size(); ++i) values[i] = magpieCodebookValue(k, static_cast<std::int64_t>(i));
    writeNpy(folder / ("audio_embedding_" + std::to_string(k) + ".npy"), {spec.numCodesPerCodebook, spec.dModel},
             values);
  }
  const std::string config =
      spec.constantsJson.value_or("{\"d_model\": " + std::to_string(spec.dModel) +
                                  ", \"speaker_context_length\": " + std::to_string(spec.speakerContextLength) +
                                  ", \"num_codebooks\": " + std::to_string(spec.numCodebooks) +
                                  ", \"num_codes_per_codebook\": " + std::to_string(spec.numCodesPerCodebook) + "}");
  if (!config.empty()) writeBytes(folder / "constants.json", config);
  if (spec.tokenizerMetadataJson) writeBytes(folder / "tokenizer_metadata.json", *spec.tokenizerMetadataJson);
  return folder;
}

}  // namespace voxl::testing
