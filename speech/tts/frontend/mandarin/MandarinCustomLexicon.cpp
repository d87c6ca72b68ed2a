/*
 * Builds and queries a map from a Mandarin word to its pronunciation tokens. parse reads lines
 * into lists of token texts per word and rejects lines without tokens and duplicate words.
 * fromTokenTexts turns each text into a checked pinyin syllable or bopomofo token. The constructor
 * stores entries under their canonical form and records the longest key in graphemes, which bounds
 * longestMatch. Every failure goes through fail, so messages share one prefix.
 */
#include "speech/tts/frontend/mandarin/MandarinCustomLexicon.h"

#include <algorithm>
#include <set>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/MandarinBopomofoMap.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace {

constexpr std::string_view kPrefix = "MandarinCustomLexicon: ";

// Every error raised here is inputProcessingFailed prefixed with kPrefix, and the tests compare
// that text word for word.
[[noreturn]] void fail(const std::string& text) {
  throw ZododiVavError::inputProcessingFailed(std::string(kPrefix) + text);
}

// Built once from the map's symbols, the tone digits 1 to 5 and the allowed punctuation, so a
// bopomofo token may carry commas or stops as well as symbols.
const std::set<std::string>& allowedBopomofo() {
  static const std::set<std::string> characters = [] {
    std::set<std::string> out = MandarinBopomofoMap::symbols();
    for (const char digit : {'1', '2', '3', '4', '5'}) out.emplace(1, digit);
    out.insert(MandarinBopomofoMap::allowedPunctuation().begin(), MandarinBopomofoMap::allowedPunctuation().end());
    return out;
  }();
  return characters;
}

// A token starting with '@' is bopomofo and is checked grapheme by grapheme. Any other token is
// pinyin with a tone digit and must also be encodable with erhua off, so "ng2" parses but is
// rejected.
MandarinCustomLexicon::Token parseToken(const std::string& word, const std::string& text) {
  if (text.empty()) fail("'" + word + "' has an empty token");
  if (text.starts_with('@')) {
    std::string rest = text.substr(1);
    if (rest.empty()) fail("'" + word + "' has a bare '@' token");
    for (const std::string& character : mandarin_text::graphemes(rest)) {
      if (!allowedBopomofo().contains(character)) {
        fail("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
      }
    }
    // The stored text drops the '@'.
    return MandarinCustomLexicon::Token::makeBopomofo(std::move(rest));
  }
  auto syllable = MandarinPinyinNormalizer::parseDigitForm(text);
  if (!syllable) {
    fail("'" + word + "' has invalid pinyin token '" + text + "' (expected base+tone-digit, e.g. 'zi4')");
  }
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
    fail("'" + word + "' token '" + text + "' parsed but MandarinBopomofoMap can't encode it");
  }
  return MandarinCustomLexicon::Token::makeSyllable(std::move(*syllable));
}

}  // namespace

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon lexicon;
  return lexicon;
}

// If two given words canonicalize alike, the one later in the map's key order overwrites the
// other; nothing is checked here.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
  for (auto& [word, tokens] : entries) {
    std::string key = mandarin_text::canonical(word);
    // Counted on the canonical key, the same form that longestMatch builds its lookup keys from.
    maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<std::int64_t>(mandarin_text::graphemeCount(key)));
    entries_[std::move(key)] = std::move(tokens);
  }
}

// Words are checked in the map's key order, not in file line order, so with several bad tokens the
// first one reported is the first by key.
MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(
    const std::map<std::string, std::vector<std::string>>& entries) {
  Entries converted;
  for (const auto& [word, texts] : entries) {
    if (word.empty()) fail("empty word");
    if (texts.empty()) fail("'" + word + "' has no tokens");
    std::vector<Token> tokens;
    tokens.reserve(texts.size());
    for (const std::string& text : texts) tokens.push_back(parseToken(word, text));
    converted[word] = std::move(tokens);
  }
  return MandarinCustomLexicon(std::move(converted));
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes = mandarin_text::readFile(file);
  const std::string text(bytes.begin(), bytes.end());
  // Invalid UTF-8 is rejected before any line is split. A missing or unreadable file throws from
  // readFile instead.
  if (!TtsText::isValidUtf8(text)) fail("file is not valid UTF-8 at " + file.string());
  return parse(text);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
  std::map<std::string, std::vector<std::string>> entries;
  const std::vector<std::string> lines = mandarin_text::lines(text);
  // index counts every line, blank and comment lines included, so a message names the line as it
  // stands in the file.
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string line = TtsText::trimmedBlanks(lines[index]);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string number = std::to_string(index + 1);
    std::vector<std::string> fields = mandarin_text::splitAtWhiteSpace(line);
    if (fields.size() < 2) fail("line " + number + " has no tokens: '" + line + "'");
    const std::string word = fields.front();
    fields.erase(fields.begin());
    // The key is canonicalized before the duplicate check, so one word written composed and
    // decomposed counts as a duplicate. The message quotes the later line's word as written.
    if (!entries.emplace(mandarin_text::canonical(word), std::move(fields)).second) {
      fail("duplicate word '" + word + "' on line " + number);
    }
  }
  // Token texts are checked only here, after every line has been read, so a line error anywhere
  // wins over a bad token.
  return fromTokenTexts(entries);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                std::size_t from) const {
  // Absent for an empty lexicon or a start at or past the end.
  if (entries_.empty() || from >= chars.size()) return std::nullopt;
  // Never tries more characters than the longest key or than are left. E.g. with keys of up to 2
  // characters and 4 characters from index 0, it tries 2 and then 1.
  const auto longest = static_cast<std::size_t>(
      std::min<std::int64_t>(maxKeyCharCount_, static_cast<std::int64_t>(chars.size() - from)));
  std::string key;
  // The test length >= 1 ends the loop once length drops to 0, so the unsigned count does not
  // wrap.
  for (std::size_t length = longest; length >= 1; --length) {
    key.clear();
    for (std::size_t i = from; i < from + length; ++i) key += chars[i];
    if (const auto found = entries_.find(key); found != entries_.end()) {
      return Match{static_cast<std::int64_t>(length), &found->second};
    }
  }
  return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  Entries entries = entries_;
  // Assignment makes other's tokens replace these for a shared word, and the constructor then
  // recounts maxKeyCharCount_ over the union.
  for (const auto& [word, tokens] : other.entries_) entries[word] = tokens;
  return MandarinCustomLexicon(std::move(entries));
}

}  // namespace VoxLattice
