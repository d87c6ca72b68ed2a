/*
 * Turns text into a blank-joined phoneme string. The text is trimmed and cut into words and
 * single-character tokens. Tokens made only of punctuation pass through unchanged. Every other
 * token is tried in the lexicon first, then the G2P model, and otherwise falls back to its own
 * letters. Lexicon and model results are joined from their symbol lists and have their shorthand
 * capitals expanded. The lexicons and the model pointer are set at construction and only read
 * afterwards.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Phonemizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2TextCleaner.h"

namespace VoxLattice {
namespace {

// Built on first call and shared afterwards. phonemize tests each grapheme of a token against it.
const std::set<std::string>& punctuation() {
  static const std::set<std::string> set = {";",      ":",      ",",  ".",      "!",      "?",      "\u00A1", "\u00BF",
                                            "\u2014", "\u2026", "\"", "\u00AB", "\u00BB", "\u201C", "\u201D", " "};
  return set;
}

// Decodes only the leading scalar of a grapheme cluster. An empty string or an ill-formed first
// sequence gives a negative value, which isWhiteSpace reads as not white space.
UChar32 firstScalar(std::string_view character) {
  if (character.empty()) return -1;
  int32_t offset = 0;
  UChar32 scalar = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, static_cast<int32_t>(character.size()), scalar);
  return scalar;
}

bool isWhiteSpace(std::string_view character) {
  const UChar32 scalar = firstScalar(character);
  return scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) out += token;
  return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2PModel& g2p)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(&g2p) {}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
  std::vector<std::string> tokens;
  std::string buffer;
  // An empty buffer adds nothing, so runs of white space produce no empty tokens. The clear after
  // the move is needed because a moved-from string is not guaranteed to be empty.
  auto flush = [&] {
    if (!buffer.empty()) tokens.push_back(std::move(buffer));
    buffer.clear();
  };
  for (const std::string& character : TtsText::graphemeClusters(text)) {
    if (isWhiteSpace(character)) {
      flush();
    } else if (character == "'" || character == "-" || TtsText::isLetterOrNumber(character)) {
      buffer += character;
    } else {
      flush();
      // Any other character ends the current word and becomes a token of its own, such as "," in
      // "Hello, world".
      tokens.push_back(character);
    }
  }
  flush();
  return tokens;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
  const std::string lower = TtsText::lowercased(word);
  std::string key;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto length = static_cast<int32_t>(lower.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    // U8_NEXT has already moved past an ill-formed sequence, so those bytes are dropped from the
    // key.
    if (scalar < 0) continue;
    const auto mask = U_GET_GC_MASK(scalar);
    // Letters, combining marks and decimal digits survive. For example, "Don't-Stop!" keys as
    // "don't" plus "stop", giving "don'tstop".
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || scalar == '\'') {
      key.append(lower, static_cast<size_t>(start), static_cast<size_t>(offset - start));
    }
  }
  return key;
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
  std::string out;
  out.reserve(phonemes.size() + 8);
  // Works byte by byte: the shorthand letters are ASCII and UTF-8 continuation bytes are never
  // ASCII, so multi-byte phonemes are copied unchanged.
  for (const char c : phonemes) {
    switch (c) {
      case 'A': out += "e\u026A"; break;
      case 'O': out += "o\u028A"; break;
      case 'I': out += "a\u026A"; break;
      case 'Y': out += "\u0254\u026A"; break;
      case 'W': out += "a\u028A"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
  // An exact match in the case-sensitive map wins, so "NASA" and "nasa" can resolve differently.
  if (const auto found = caseSensitiveWordToPhonemes_.find(word); found != caseSensitiveWordToPhonemes_.end()) {
    return found->second;
  }
  const std::string key = normalizeKey(word);
  // A word with nothing left after normalising is not looked up further.
  if (key.empty()) return std::nullopt;
  if (const auto found = caseSensitiveWordToPhonemes_.find(key); found != caseSensitiveWordToPhonemes_.end()) {
    return found->second;
  }
  // The plain lexicon is only ever queried by the normalised key, never by the raw word.
  if (const auto found = wordToPhonemes_.find(key); found != wordToPhonemes_.end()) return found->second;
  return std::nullopt;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
  const std::string trimmed = TtsText::trimmedWhiteSpace(text);
  if (trimmed.empty()) return {};
  const std::vector<std::string> tokens = splitWords(trimmed);
  std::vector<std::string> pieces;
  int hits = 0;
  int fallbacks = 0;
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    bool allPunctuation = true;
    for (const std::string& character : TtsText::graphemeClusters(token)) {
      // A token counts as punctuation only when every grapheme is in the set.
      allPunctuation = allPunctuation && punctuation().contains(character);
    }
    if (allPunctuation) {
      pieces.push_back(token);
      continue;
    }
    // An entry with no symbols counts as a miss, so the word goes on to the model.
    if (const auto entry = lookupLexicon(token); entry && !entry->empty()) {
      pieces.push_back(expandMisakiShorthand(joined(*entry)));
      ++hits;
      continue;
    }
    try {
      const auto phonemes = g2p_->phonemize(token);
      if (phonemes && !phonemes->empty()) {
        pieces.push_back(expandMisakiShorthand(joined(*phonemes)));
        ++fallbacks;
      } else {
        logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
        pieces.push_back(token);
      }
    } catch (const std::exception& error) {
      logger_.warning("G2P failed for '" + token + "': " + error.what() + "; passing graphemes");
      pieces.push_back(token);
    }
  }
  // The statistics line is logged only when the plain lexicon has entries.
  if (!wordToPhonemes_.empty()) {
    logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                  std::to_string(hits) + ", G2P fallback: " + std::to_string(fallbacks));
  }
  if (pieces.empty()) {
    const auto characters = TtsText::graphemeClusters(text);
    std::string head;
    // The error quotes at most the first 40 graphemes of the untrimmed input.
    for (size_t i = 0; i < characters.size() && i < 40; ++i) head += characters[i];
    throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
  return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace VoxLattice
