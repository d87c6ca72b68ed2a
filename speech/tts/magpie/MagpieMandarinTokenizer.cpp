/*
 * Converts Mandarin text to token ids using JSON tables read once in the constructor. encode
 * splits the text into grapheme clusters and, at each position, tries the longest phrase down to
 * two clusters, then the single-cluster dictionary, then the letter table, then the token map
 * itself. appendPinyin splits each syllable it gets into a base, mapped to phonemes, and a numeric
 * tone, mapped to a tone token. encode drops tokens it cannot find, but encodeIpaTokens throws on
 * them.
 */
#include "speech/tts/magpie/MagpieMandarinTokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/internal/MagpieFileBytes.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

// Any failure in reading, parsing or converting the JSON gives an empty map; the error_code form
// of exists keeps a filesystem error from throwing.
template <typename Map>
Map optionalTable(const fs::path& file) {
  try {
    std::error_code ignored;
    if (fs::exists(file, ignored)) return nlohmann::json::parse(internal::readMagpieFile(file)).get<Map>();
  } catch (const std::exception&) {
  }
  return {};
}

// Only absence becomes tokenizerDataMissing, naming just the file name; read and parse errors
// propagate.
template <typename Map>
Map requiredTable(const fs::path& file) {
  std::error_code ignored;
  if (!fs::exists(file, ignored)) throw MagpieError::tokenizerDataMissing("mandarin", file.filename().string());
  return nlohmann::json::parse(internal::readMagpieFile(file)).get<Map>();
}

// The last scalar of a syllable when it is a number: its tone.
bool endsWithNumber(const std::string& syllable, size_t& toneStart) {
  if (syllable.empty()) return false;
  int32_t offset = static_cast<int32_t>(syllable.size());
  UChar32 scalar = 0;
  // Steps back one UTF-8 scalar from the end, leaving offset at that scalar's first byte; a
  // malformed tail gives a negative scalar. Any Unicode number counts, not only ASCII digits: for
  // "hao3", offset goes from 4 to 3 and toneStart becomes 3.
  U8_PREV(reinterpret_cast<const uint8_t*>(syllable.data()), 0, offset, scalar);
  if (scalar < 0 || (U_GET_GC_MASK(scalar) & U_GC_N_MASK) == 0) return false;
  toneStart = static_cast<size_t>(offset);
  return true;
}

}  // namespace

MagpieMandarinTokenizer::MagpieMandarinTokenizer(const fs::path& tokenizerDir) {
  using Lists = std::map<std::string, std::vector<std::string>>;
  using Texts = std::map<std::string, std::string>;
  phraseDict_ = optionalTable<Lists>(tokenizerDir / "mandarin_pypinyin_phrase_dict.json");
  charDict_ = optionalTable<Lists>(tokenizerDir / "mandarin_pypinyin_char_dict.json");
  pinyinDict_ = requiredTable<Lists>(tokenizerDir / "mandarin_phoneme_pinyin_dict.json");
  toneDict_ = requiredTable<Texts>(tokenizerDir / "mandarin_phoneme_tone_dict.json");
  asciiLetterDict_ = requiredTable<Texts>(tokenizerDir / "mandarin_phoneme_ascii_letter_dict.json");
  token2id_ = MagpiePhonemeTokenizer::loadTokenMap(tokenizerDir / "mandarin_phoneme_token2id.json");
  // Phrase length is counted in grapheme clusters, the units encode walks. It stays at 1 when the
  // phrase dictionary is empty, and phrase matching then never runs.
  for (const auto& [phrase, syllables] : phraseDict_) {
    maxPhraseLength_ = std::max(maxPhraseLength_, static_cast<int>(TtsText::graphemeClusters(phrase).size()));
  }
}

void MagpieMandarinTokenizer::appendPinyin(const std::vector<std::string>& syllables,
                                           std::vector<std::int32_t>& ids) const {
  // Tokens missing from token2id_ are skipped without error.
  auto append = [&](const std::string& token) {
    if (const auto found = token2id_.find(token); found != token2id_.end()) ids.push_back(found->second);
  };
  for (const std::string& syllable : syllables) {
    size_t toneStart = 0;
    const bool toned = endsWithNumber(syllable, toneStart);
    const std::string base = toned ? syllable.substr(0, toneStart) : syllable;
    // A base found in the pinyin table expands to its phonemes; any other base is looked up as a
    // single token.
    if (const auto found = pinyinDict_.find(base); found != pinyinDict_.end()) {
      for (const std::string& phoneme : found->second) append(phoneme);
    } else {
      append(base);
    }
    if (toned) {
      // The tone key is the trailing number alone, for example "3" for "hao3".
      if (const auto tone = toneDict_.find(syllable.substr(toneStart)); tone != toneDict_.end()) append(tone->second);
    }
  }
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encode(std::string_view text) const {
  const std::vector<std::string> characters = TtsText::graphemeClusters(text);
  std::vector<std::int32_t> ids;
  size_t i = 0;
  while (i < characters.size()) {
    // With maxPhraseLength_ 4 and 3 clusters left, lengths 3 and then 2 are tried; when longest is
    // 1 the loop does not run.
    const size_t longest = std::min(characters.size() - i, static_cast<size_t>(maxPhraseLength_));
    bool matched = false;
    for (size_t length = longest; length >= 2 && !matched; --length) {
      std::string phrase;
      for (size_t k = 0; k < length; ++k) phrase += characters[i + k];
      if (const auto found = phraseDict_.find(phrase); found != phraseDict_.end()) {
        appendPinyin(found->second, ids);
        i += length;
        matched = true;
      }
    }
    if (matched) continue;
    const std::string& character = characters[i++];
    if (const auto found = charDict_.find(character); found != charDict_.end()) {
      appendPinyin(found->second, ids);
      continue;
    }
    // A letter whose mapped token is not in token2id_ falls through to the raw lookup below.
    if (const auto letter = asciiLetterDict_.find(character); letter != asciiLetterDict_.end()) {
      if (const auto id = token2id_.find(letter->second); id != token2id_.end()) {
        ids.push_back(id->second);
        continue;
      }
    }
    // A cluster found in none of the tables adds no id.
    if (const auto id = token2id_.find(character); id != token2id_.end()) ids.push_back(id->second);
  }
  return ids;
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
  std::vector<std::int32_t> ids;
  for (const std::string& token : tokens) {
    const auto found = token2id_.find(token);
    if (found == token2id_.end()) {
      throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in mandarin token2id map");
    }
    ids.push_back(found->second);
  }
  return ids;
}

}  // namespace VoxLattice
