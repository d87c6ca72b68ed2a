/*
 * Builds NumPy .npy files byte by byte and writes the Magpie constants and tokenizer fixtures to
 * disk. npyBytes assembles the header and packs each float as the chosen element type, and
 * writeNpy saves that result. writeMagpieConstants uses writeNpy for the speaker and codebook
 * arrays, filling them with values that encode their own file and index. writeMagpieTokenizerFiles
 * writes small JSON maps and dictionaries for four languages with nlohmann::json.
 */
#include "testing/MagpieTestData.h"

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/ml/MLMultiArrayDataType.h"

namespace voxl::testing {
namespace {

namespace fs = std::filesystem;

// Emits the low `bytes` bytes of value, least significant first, and drops any higher bytes;
// 0x0176 with 2 bytes gives 0x76 then 0x01.
void append(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  // The stream state is checked after the write, so a folder that cannot be opened or a failed
  // write ends in runtime_error rather than a missing fixture.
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
  // Only the header text follows descr; the values below are still encoded by `type`, so the
  // header can be made to disagree with the data.
  const std::string typeText = !descr.empty()        ? descr
                               : type == NpyType::f2 ? "<f2"
                               : type == NpyType::f4 ? "<f4"
                                                     : "<i4";
  std::string header = "{'descr': '" + typeText + "', 'fortran_order': False, 'shape': " + shapeText + ", }";
  // The fixed part before the header is 6 magic bytes, 2 version bytes and the length field: 2
  // bytes in version 1, 4 otherwise. With shape {2, 3} and f4 the header is 59 characters, and 10
  // + 59 + 1 = 70, so 58 spaces are added to reach 128.
  const size_t prefix = majorVersion == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';

  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(majorVersion));
  out.push_back(0);
  // The length counts the padded header including its newline, for example 118 in the case above.
  append(out, header.size(), majorVersion == 1 ? 2 : 4);
  out += header;
  for (const float value : values) {
    switch (type) {
      case NpyType::f2: append(out, platform::ml::floatToFloat16(value), 2); break;
      case NpyType::f4: {
        std::uint32_t bits = 0;
        // memcpy copies the IEEE bit pattern into an integer without breaking aliasing rules, and
        // append writes it little-endian.
        std::memcpy(&bits, &value, 4);
        append(out, bits, 4);
        break;
      }
      // The float is truncated toward zero into int32 and then reinterpreted as uint32, so -1.7
      // becomes -1 and is stored as FF FF FF FF.
      case NpyType::i4: append(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4); break;
    }
  }
  return out;
}

void writeNpy(const fs::path& file, const std::vector<std::int64_t>& shape, const std::vector<float>& values,
              NpyType type, int majorVersion) {
  // No descr is passed, so the header's descriptor always follows `type`.
  writeBytes(file, npyBytes(shape, values, type, majorVersion));
}

// A value identifies its speaker only while index stays below 1000; the default 3 x 4 geometry
// uses indices 0-11.
float magpieSpeakerValue(int speaker, std::int64_t index) { return static_cast<float>(speaker * 1000 + index); }

// With 2024 codes x dModel 4 the indices reach 8095, well below the 100000 step between codebooks.
float magpieCodebookValue(int codebook, std::int64_t index) { return static_cast<float>(codebook * 100000 + index); }

fs::path writeMagpieConstants(const fs::path& folder, const MagpieConstantsSpec& layout) {
  fs::create_directories(folder);
  // Five speaker files are written whatever the layout says. Each is row-major
  // [speakerContextLength, dModel].
  for (int s = 0; s < 5; ++s) {
    std::vector<float> values(static_cast<size_t>(layout.speakerContextLength * layout.dModel));
    for (size_t i = 0; i < values.size(); ++i) values[i] = magpieSpeakerValue(s, static_cast<std::int64_t>(i));
    writeNpy(folder / ("speaker_" + std::to_string(s) + ".npy"), {layout.speakerContextLength, layout.dModel}, values);
  }
  for (int k = 0; k < layout.numCodebooks; ++k) {
    std::vector<float> values(static_cast<size_t>(layout.numCodesPerCodebook * layout.dModel));
    for (size_t i = 0; i < values.size(); ++i) values[i] = magpieCodebookValue(k, static_cast<std::int64_t>(i));
    writeNpy(folder / ("audio_embedding_" + std::to_string(k) + ".npy"), {layout.numCodesPerCodebook, layout.dModel},
             values);
  }
  // value_or keeps a supplied text exactly as given, malformed or empty; only an absent value gets
  // the generated geometry JSON.
  const std::string config = layout.constantsJson.value_or(
      "{\"d_model\": " + std::to_string(layout.dModel) + ", \"speaker_context_length\": " +
      std::to_string(layout.speakerContextLength) + ", \"num_codebooks\": " + std::to_string(layout.numCodebooks) +
      ", \"num_codes_per_codebook\": " + std::to_string(layout.numCodesPerCodebook) + "}");
  if (!config.empty()) writeBytes(folder / "constants.json", config);
  // When tokenizerMetadataJson is nullopt the file is left out; the default writes
  // {"eos_token_id": 7}.
  if (layout.tokenizerMetadataJson) writeBytes(folder / "tokenizer_metadata.json", *layout.tokenizerMetadataJson);
  return folder;
}

fs::path writeMagpieTokenizerFiles(const fs::path& folder) {
  fs::create_directories(folder);
  // Each file is the compact dump of its JSON value, and a std::map becomes a JSON object.
  auto write = [&](const std::string& name, const nlohmann::json& value) { writeBytes(folder / name, value.dump()); };

  std::map<std::string, int> english = {{" ", 1},       {",", 2},  {".", 3},       {"h", 40},
                                        {"\u0259", 41}, {"l", 42}, {"o\u028A", 43}};
  for (char c = 'A'; c <= 'Z'; ++c) english[std::string(1, c)] = 10 + (c - 'A');
  write("english_phoneme_token2id.json", english);
  write("english_phoneme_phoneme_dict.json", nlohmann::json{{"HELLO", {"h", "\u0259", "l", "o\u028A"}}});

  std::map<std::string, int> german = {{" ", 1}, {"a\u028A", 110}, {"\u025B", 111}, {"\u0281", 112}, {"n", 113}};
  // This loop overwrites the "n" entry set above with 50 + 13 = 63; the assignment after the
  // uppercase loop puts it back to 113.
  for (char c = 'a'; c <= 'z'; ++c) german[std::string(1, c)] = 50 + (c - 'a');
  for (char c = 'A'; c <= 'Z'; ++c) german[std::string(1, c)] = 80 + (c - 'A');
  german["n"] = 113;
  write("german_phoneme_token2id.json", german);
  write("german_phoneme_phoneme_dict.json",
        nlohmann::json{{"haus", {"h", "a\u028A", "s"}}, {"modern", {"m", "o", "d", "\u025B", "\u0281", "n"}}});
  write("german_phoneme_heteronyms.json", nlohmann::json::array({"modern"}));

  write("french_chartokenizer_token2id.json",
        nlohmann::json{{" ", 1}, {"b", 2}, {"o", 3}, {"n", 4}, {"j", 5}, {"u", 6}, {"r", 7}});

  write("mandarin_phoneme_token2id.json",
        nlohmann::json{{"n", 1},   {"i", 2},    {"h", 3},   {"ao", 4},   {"zh", 5},  {"ong", 6}, {"g", 7},
                       {"uo", 8},  {"r", 9},    {"en", 10}, {"#1", 11},  {"#2", 12}, {"#3", 13}, {"#4", 14},
                       {"#5", 15}, {"A_L", 16}, {"b", 17},  {"men", 18}, {"x", 19},  {"ing", 20}});
  write("mandarin_phoneme_pinyin_dict.json", nlohmann::json{{"ni", {"n", "i"}},
                                                            {"hao", {"h", "ao"}},
                                                            {"zhong", {"zh", "ong"}},
                                                            {"guo", {"g", "uo"}},
                                                            {"ren", {"r", "en"}},
                                                            {"xing", {"x", "ing"}}});
  write("mandarin_phoneme_tone_dict.json",
        nlohmann::json{{"1", "#1"}, {"2", "#2"}, {"3", "#3"}, {"4", "#4"}, {"5", "#5"}});
  // B_L has no id in the Mandarin token map, so a letter mapped through this table can produce a
  // symbol the map lacks.
  write("mandarin_phoneme_ascii_letter_dict.json", nlohmann::json{{"a", "A_L"}, {"b", "B_L"}});
  write("mandarin_pypinyin_char_dict.json", nlohmann::json{{"\u4F60", {"ni3"}},
                                                           {"\u597D", {"hao3"}},
                                                           {"\u4E2D", {"zhong1"}},
                                                           {"\u56FD", {"guo2"}},
                                                           {"\u4EBA", {"ren2"}},
                                                           {"\u4EEC", {"men"}},
                                                           {"\u884C", {"xing2", "hao4"}}});
  // These phrase readings differ from the single-character readings (你 ni3 alone, ni2 in 你好), so
  // the output shows which dictionary produced each syllable.
  write("mandarin_pypinyin_phrase_dict.json",
        nlohmann::json{{"\u4F60\u597D", {"ni2", "hao3"}},
                       {"\u4E2D\u56FD", {"zhong1", "guo2"}},
                       {"\u4E2D\u56FD\u4EBA\u597D", {"zhong4", "guo4", "ren4", "hao4"}}});
  // The jieba dictionary is an empty object, so the file exists but holds no words.
  write("mandarin_jieba_dict.json", nlohmann::json::object());
  return folder;
}

}  // namespace voxl::testing
