/*
 * Turns a MandarinFixture into the Mandarin pinyin and g2pw fixture files, and serves them from a
 * FakeModelHub. The fixture's tables are serialised into a binary single-character dictionary, a
 * binary phrase dictionary, a vocabulary list and a tab-separated polyphone list.
 * writeMandarinG2pwModel builds a one-table ONNX graph whose logits are a row of a score table
 * built from the fixture's scores. addKokoroMandarinAssets serves those bytes and the model
 * folder's files under the Kokoro repository, and kokoroMandarinVocabJson produces a separate
 * token map.
 */
#include "testing/MandarinModelBuilder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/FakeModelHub.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace fs = std::filesystem;
namespace {

void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The layout is a count byte, then for each reading a length byte followed by its UTF-8 bytes;
// "hǎo" takes 4 bytes (ǎ is 2). Only counts and lengths below 256 survive the char cast.
void appendReadings(std::string& out, const std::vector<std::string>& readings) {
  out.push_back(static_cast<char>(readings.size()));
  for (const std::string& reading : readings) {
    out.push_back(static_cast<char>(reading.size()));
    out += reading;
  }
}

// One character of UTF-8 at the start of `text` (whole text when it is one scalar).
std::vector<std::string> scalarsOf(const std::string& text) {
  std::vector<std::string> out;
  // The lead byte decides the width: 0xF0 and up is 4 bytes, 0xE0 and up is 3, 0xC0 and up is 2,
  // anything else 1. "ㄅ" (lead 0xE3) therefore comes out as one 3-byte string.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::string MandarinFixture::singlesBytes() const {
  std::string out;
  for (const auto& [scalar, readings] : singles) {
    // The code point is stored as 4 little-endian bytes, so 0x4F60 is written as 60 4F 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((scalar >> shift) & 0xFF));
    appendReadings(out, readings);
  }
  return out;
}

std::string MandarinFixture::phrasesBytes() const {
  std::string out;
  for (const auto& [phrase, readings] : phrases) {
    // The phrase's byte length is stored in two little-endian bytes: "你好" has 6 bytes, giving 06
    // 00.
    out.push_back(static_cast<char>(phrase.size() & 0xFF));
    out.push_back(static_cast<char>(phrase.size() >> 8));
    out += phrase;
    appendReadings(out, readings);
  }
  return out;
}

std::string MandarinFixture::vocabText() const {
  std::string out;
  for (const std::string& line : vocab) out += line + "\n";
  return out;
}

std::string MandarinFixture::polyphonicCharsText() const {
  // The first line starts with '#'; each later line is hanzi, a tab, then one label, so a
  // character with two readings takes two lines.
  std::string out = "# hanzi\tbopomofo\n";
  for (const auto& [hanzi, label] : polyphones) out += hanzi + "\t" + label + "\n";
  return out;
}

std::vector<std::string> MandarinFixture::labels() const {
  std::set<std::string> distinct;
  // The std::set drops duplicates and sorts by byte order, which for UTF-8 matches code point
  // order. The standard fixture gives 6 labels: ㄏㄠˇ, ㄏㄠˋ, ㄏㄤˊ, ㄒㄧㄥˊ, ㄓㄤˇ, ㄔㄤˊ. A label's position
  // in this list is its logits column.
  for (const auto& line : polyphones) distinct.insert(line.second);
  return {distinct.begin(), distinct.end()};
}

MandarinFixture standardMandarinFixture() {
  MandarinFixture fixture;
  fixture.singles = {
      {0x4F60, {"nǐ"}},           {0x597D, {"hǎo", "hào"}},
      {0x4E16, {"shì"}},          {0x754C, {"jiè"}},
      {0x4E2D, {"zhōng"}},        {0x56FD, {"guó"}},
      {0x4EBA, {"rén"}},          {0x6C11, {"mín"}},
      {0x884C, {"xíng", "háng"}}, {0x957F, {"cháng", "zhǎng"}},
      {0x4E1A, {"yè"}},           {0x8D70, {"zǒu"}},
      {0x9A6C, {"mǎ"}},           {0x8001, {"lǎo"}},
      {0x864E, {"hǔ"}},           {0x82B1, {"huā"}},
      {0x513F, {"ér"}},           {0x4E00, {"yī"}},
      {0x4E0D, {"bù"}},           {0x6211, {"wǒ"}},
      {0x5F88, {"hěn"}},
  };
  fixture.phrases = {
      {"你好", {"nǐ", "hǎo"}},
      {"世界", {"shì", "jiè"}},
      {"中国人民", {"zhōng", "guó", "rén", "mín"}},
  };
  fixture.vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "行", "业", "走", "长", "好", "大", "你"};
  fixture.polyphones = {
      {"行", "ㄒㄧㄥˊ"}, {"行", "ㄏㄤˊ"}, {"长", "ㄔㄤˊ"}, {"长", "ㄓㄤˇ"}, {"好", "ㄏㄠˇ"}, {"好", "ㄏㄠˋ"},
  };
  // Each score fills the table cell at the row of its character's vocab index and the column of
  // its label. For 业 (index 5) and ㄏㄤˊ (column 2), the cell is 5 x 6 + 2 = 32 and holds 2.0.
  fixture.scores = {
      {{"业", "ㄏㄤˊ"}, 2.0f},
      {{"走", "ㄒㄧㄥˊ"}, 2.0f},
      {{"大", "ㄓㄤˇ"}, 2.0f},
  };
  return fixture;
}

void writeMandarinFiles(const fs::path& folder, const MandarinFixture& fixture) {
  fs::create_directories(folder);
  writeBytes(folder / "pinyin_single.bin", fixture.singlesBytes());
  writeBytes(folder / "pinyin_phrases.bin", fixture.phrasesBytes());
  writeBytes(folder / "vocab.txt", fixture.vocabText());
  writeBytes(folder / "POLYPHONIC_CHARS.txt", fixture.polyphonicCharsText());
}

fs::path writeMandarinG2pwModel(const fs::path& parent, const MandarinFixture& fixture) {
  const std::vector<std::string> labels = fixture.labels();
  const auto vocabSize = static_cast<std::int64_t>(fixture.vocab.size());
  const auto labelCount = static_cast<std::int64_t>(labels.size());
  ModelInitializer table{"table", {vocabSize, labelCount}, {}, false};
  table.values.assign(static_cast<std::size_t>(vocabSize * labelCount), 0.0f);
  // A score whose character is not in vocab, or whose label is not among the labels, changes
  // nothing; every other cell stays 0.
  for (const auto& [key, score] : fixture.scores) {
    for (std::int64_t token = 0; token < vocabSize; ++token) {
      if (fixture.vocab[static_cast<std::size_t>(token)] != key.first) continue;
      for (std::int64_t label = 0; label < labelCount; ++label) {
        if (labels[static_cast<std::size_t>(label)] == key.second) {
          table.values[static_cast<std::size_t>(token * labelCount + label)] = score;
        }
      }
    }
  }
  SmallModel model;
  // The graph reads the id one past target_position and returns that id's table row. If that id is
  // 业, the logits peak at ㄏㄤˊ.
  model.onnxText =
      "<ir_version: 8, opset_import: [\"\" : 17]>\n"
      "g2pw (int32[1, N] input_ids, int32[1, N] attention_mask, int32[1, N] token_type_ids, "
      "int32[1] target_position) => (float[1, " +
      std::to_string(labelCount) + R"(] logits) {
  one = Constant <value = int32[1] {1}> ()
  axis = Constant <value = int64[1] {0}> ()
  next = Add (target_position, one)
  row = Squeeze (input_ids, axis)
  token = Gather <axis = 0> (row, next)
  logits = Gather <axis = 0> (table, token)
})";
  model.initializers.push_back(std::move(table));
  return writeModelFolder(parent, "g2pw", model);
}

void addKokoroMandarinAssets(FakeModelHub& hub, const fs::path& scratch, const MandarinFixture& fixture,
                             bool withG2pwText) {
  hub.addFile(kKokoroRepository, "ANE-zh/assets/pinyin_single.bin", fixture.singlesBytes());
  hub.addFile(kKokoroRepository, "ANE-zh/assets/pinyin_phrases.bin", fixture.phrasesBytes());
  if (withG2pwText) {
    hub.addFile(kKokoroRepository, "ANE-zh/g2pw/vocab.txt", fixture.vocabText());
    hub.addFile(kKokoroRepository, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", fixture.polyphonicCharsText());
  }
  // The model is first written to disk under scratch. Only regular files at the top level of its
  // folder are copied into the hub under g2pw.mlmodelc/, and subfolders are skipped.
  const fs::path model = writeMandarinG2pwModel(scratch / "g2pw-model", fixture);
  for (const auto& entry : fs::directory_iterator(model)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hub.addFile(kKokoroRepository, "ANE-zh/g2pw/g2pw.mlmodelc/" + entry.path().filename().string(), std::move(bytes));
  }
}

// Ids run from 1 in insertion order: a-z get 1-26, digits 1-5 get 27-31, the four marks get 32-35,
// and the symbols follow from 36 in string order.
std::string kokoroMandarinVocabJson() {
  nlohmann::json vocab = nlohmann::json::object();
  int id = 1;
  for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = id++;
  for (char c = '1'; c <= '5'; ++c) vocab[std::string(1, c)] = id++;
  for (const char* mark : {",", ".", "!", "?"}) vocab[mark] = id++;
  const std::string symbols =
      "ㄅㄆㄇㄈㄉㄊㄋㄌㄍㄎㄏㄐㄑㄒㄓㄔㄕㄖㄗㄘㄙ"
      "ㄚㄛㄜㄝㄞㄟㄠㄡㄢㄣㄤㄥㄦㄧㄨㄩㄭ十月压言阳要阴应用又中穵外万王为文瓮我元云";
  for (const std::string& symbol : scalarsOf(symbols)) vocab[symbol] = id++;
  return vocab.dump();
}

}  // namespace voxl::testing
