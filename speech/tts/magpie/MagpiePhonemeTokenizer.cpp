/*
 * Turns text into Magpie token ids for the phoneme languages. The constructor loads a token-to-id
 * map, a word-to-phonemes dictionary and, for German, a heteronym set. encode upper-cases English
 * and Spanish text and splits it by grapheme cluster into word and separator pieces. It maps each
 * word to its dictionary phonemes or spells it cluster by cluster, dropping any token without an
 * id. encodeIpaTokens takes ready-made tokens instead and throws on an unknown one.
 */
#include "speech/tts/magpie/MagpiePhonemeTokenizer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieTokenizerFiles.h"
#include "speech/tts/magpie/internal/MagpieFileBytes.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

UChar32 firstScalar(std::string_view character) {
  // -1 for empty input, and U8_NEXT yields a negative scalar for ill-formed bytes. Callers test
  // scalar >= 0 before asking for Unicode properties.
  if (character.empty()) return -1;
  int32_t offset = 0;
  UChar32 scalar = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, static_cast<int32_t>(character.size()), scalar);
  return scalar;
}

// Full upper-casing in the root locale, so the result can be longer than the input: "straße"
// becomes "STRASSE".
std::string upperCased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

struct Piece {
  bool word;
  std::string text;
};

// A cluster counts as alphabetic by its first scalar only. Runs of alphabetic clusters form one
// word, and each whitespace cluster becomes its own " " piece, so two spaces give two. Every other
// cluster stands alone: "Hi, you2" gives "Hi", ",", " ", "you", "2".
std::vector<Piece> splitWords(std::string_view text) {
  std::vector<Piece> pieces;
  std::string buffer;
  for (const std::string& character : TtsText::graphemeClusters(text)) {
    const UChar32 scalar = firstScalar(character);
    if (scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) {
      buffer += character;
      continue;
    }
    if (!buffer.empty()) pieces.push_back({true, std::move(buffer)});
    // A moved-from string has an unspecified state, so it is cleared before it collects the next
    // word.
    buffer.clear();
    if (scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE)) {
      pieces.push_back({false, " "});
    } else {
      pieces.push_back({false, character});
    }
  }
  if (!buffer.empty()) pieces.push_back({true, std::move(buffer)});
  return pieces;
}

}  // namespace

MagpiePhonemeTokenizer::TokenMap MagpiePhonemeTokenizer::loadTokenMap(const fs::path& file) {
  std::error_code ignored;
  // An error while checking existence is ignored and counts as a missing file.
  if (!fs::exists(file, ignored)) {
    throw MagpieError::tokenizerDataMissing(file.stem().string(), file.filename().string());
  }
  const nlohmann::json object = nlohmann::json::parse(internal::readMagpieFile(file));
  if (!object.is_object()) {
    throw nlohmann::json::type_error::create(302, "the token map is not a JSON object", &object);
  }
  TokenMap map;
  for (const auto& [token, value] : object.items()) {
    if (!value.is_number_integer()) {
      throw nlohmann::json::type_error::create(302, "the id of '" + token + "' is not an integer", &value);
    }
    // The parser keeps non-negative integers as unsigned, so that branch compares without a signed
    // conversion. The signed branch covers negatives. 2147483647 passes, while 2147483648 and
    // -2147483649 are rejected.
    const bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
            : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) {
      throw MagpieError::invalidConstants(file.filename().string() + ": id " + value.dump() + " of token '" + token +
                                          "' does not fit 32 bits");
    }
    // Once the range check passes, reading the value as int64 and narrowing it is exact.
    map[token] = static_cast<std::int32_t>(value.get<std::int64_t>());
  }
  return map;
}

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, const fs::path& tokenizerDir)
    : language_(language) {
  const std::string name = MagpieTokenizerFiles::tokenizerName(language);
  // The token map loads before the dictionary, so a missing token2id file is the one reported when
  // both are absent.
  token2id_ = loadTokenMap(tokenizerDir / (name + "_token2id.json"));
  const fs::path dictionary = tokenizerDir / (name + "_phoneme_dict.json");
  std::error_code ignored;
  if (!fs::exists(dictionary, ignored)) {
    throw MagpieError::tokenizerDataMissing(dictionary.stem().string(), dictionary.filename().string());
  }
  // A dictionary whose values are not arrays of strings throws the parser's type error here.
  phonemeDict_ = nlohmann::json::parse(internal::readMagpieFile(dictionary))
                     .get<std::map<std::string, std::vector<std::string>>>();
  // Only German reads heteronyms. The file is optional, and any failure to read or parse it leaves
  // the set empty, which turns off the heteronym check in encode.
  if (language == MagpieLanguage::german) {
    try {
      const fs::path file = tokenizerDir / (name + "_heteronyms.json");
      if (fs::exists(file, ignored))
        heteronyms_ = nlohmann::json::parse(internal::readMagpieFile(file)).get<std::set<std::string>>();
    } catch (const std::exception&) {
      heteronyms_.clear();
    }
  }
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encode(std::string_view text) const {
  // Only English and Spanish are upper-cased, so their dictionary keys are matched in upper case.
  // Other languages are looked up exactly as written.
  const bool upper = language_ == MagpieLanguage::english || language_ == MagpieLanguage::spanish;
  const std::string source = upper ? upperCased(text) : std::string(text);
  std::vector<std::int32_t> ids;
  auto append = [&](const std::string& token) {
    // Tokens with no id are dropped silently, so an unknown letter or mark yields no id rather
    // than an error.
    if (const auto found = token2id_.find(token); found != token2id_.end()) ids.push_back(found->second);
  };
  auto spell = [&](const std::string& word) {
    for (const std::string& character : TtsText::graphemeClusters(word)) append(character);
  };
  for (const Piece& piece : splitWords(source)) {
    if (!piece.word) {
      append(piece.text);
    } else if (!heteronyms_.empty() && heteronyms_.contains(piece.text)) {
      spell(piece.text);
    } else if (const auto found = phonemeDict_.find(piece.text); found != phonemeDict_.end()) {
      for (const std::string& phoneme : found->second) append(phoneme);
    } else {
      spell(piece.text);
    }
  }
  return ids;
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
  std::vector<std::int32_t> ids;
  // The space id leads the result only when the map has " "; with no tokens and no space id the
  // result is empty.
  if (const auto space = token2id_.find(" "); space != token2id_.end()) ids.push_back(space->second);
  for (const std::string& token : tokens) {
    const auto found = token2id_.find(token);
    // Unlike encode, an unknown token here throws, and the message names the language.
    if (found == token2id_.end()) {
      throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in " +
                                          std::string(rawValue(language_)) + " token2id map");
    }
    ids.push_back(found->second);
  }
  return ids;
}

}  // namespace VoxLattice
