/*
 * Builds the text encoder's fixed 256-position input for one chunk of text. tokenizer() picks the
 * per-language tokenizer under the mutex, builds it on first use and caches it. tokenize() either
 * encodes the whole text, or joins the ids of its plain and bar-delimited phoneme segments in
 * order. padded() then appends the end-of-text id, rejects results over 256 ids, and pads ids and
 * mask with zeros. pad() sends caller-made phoneme ids through the same last step. The cache is
 * the only shared state, and the language tokenizers it hands out are const shared objects.
 */
#include "speech/tts/magpie/MagpieTokenizer.h"

#include <algorithm>

#include "speech/tts/magpie/MagpieCharTokenizer.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieIpaOverride.h"
#include "speech/tts/magpie/MagpieMandarinTokenizer.h"
#include "speech/tts/magpie/MagpiePhonemeTokenizer.h"

namespace VoxLattice {

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

// The lock is held across the build, so two threads asking for the same unbuilt language build it
// once: the second waits and then finds it cached. The cache is written only after the switch, so
// a constructor that throws leaves nothing stored.
std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
  const std::lock_guard lock(mutex_);
  if (const auto found = cache_.find(language); found != cache_.end()) return found->second;
  std::shared_ptr<const MagpieLanguageTokenizer> built;
  // French and Hindi use the character tokenizer and Mandarin its own tokenizer. Every other
  // language uses the phoneme tokenizer.
  switch (language) {
    case MagpieLanguage::french:
    case MagpieLanguage::hindi: built = std::make_shared<const MagpieCharTokenizer>(language, tokenizerDir_); break;
    case MagpieLanguage::mandarin: built = std::make_shared<const MagpieMandarinTokenizer>(tokenizerDir_); break;
    default: built = std::make_shared<const MagpiePhonemeTokenizer>(language, tokenizerDir_);
  }
  cache_[language] = built;
  return built;
}

MagpieTokenizedText MagpieTokenizer::tokenize(std::string_view text, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
  const auto languageTokenizer = tokenizer(language);
  std::vector<std::int32_t> ids;
  // With overrides on, text segments go through encode and bar-delimited spans through
  // encodeIpaTokens, and the pieces are appended in order. With overrides off, bars reach encode
  // as ordinary characters.
  if (options.allowIpaOverride) {
    for (const auto& segment : MagpieIpaOverride::segment(text)) {
      const auto part = segment.kind == MagpieIpaOverride::Segment::Kind::text
                            ? languageTokenizer->encode(segment.text)
                            : languageTokenizer->encodeIpaTokens(segment.tokens);
      ids.insert(ids.end(), part.begin(), part.end());
    }
  } else {
    ids = languageTokenizer->encode(text);
  }
  return padded(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::pad(const MagpiePhonemeTokens& phonemes) const {
  return padded(phonemes.tokenIds);
}

// Takes the ids by value so tokenize can move its vector in, while pad copies. The end id is added
// only when the ids don't already end with it: 255 ids plus a final end id give 256 and pass, but
// 256 ids without it become 257 and throw. Empty input becomes the end id alone, with realLength
// 1.
MagpieTokenizedText MagpieTokenizer::padded(std::vector<std::int32_t> ids) const {
  if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
  if (ids.size() > static_cast<size_t>(maxLength)) {
    throw MagpieError::textTooLong(static_cast<std::int64_t>(ids.size()), maxLength);
  }
  MagpieTokenizedText text;
  text.realLength = static_cast<int>(ids.size());
  // Positions from realLength to 255 hold id 0 and mask 0, and the first realLength mask entries
  // are 1.
  text.paddedIds.assign(maxLength, 0);
  text.mask.assign(maxLength, 0.0f);
  std::copy(ids.begin(), ids.end(), text.paddedIds.begin());
  std::fill_n(text.mask.begin(), ids.size(), 1.0f);
  return text;
}

}  // namespace VoxLattice
