/*
 * Converts Mandarin text to the voice's symbol string. phonemize canonicalizes the text, spells
 * out numbers, maps full-width punctuation and collapses white space. It then splits the text into
 * graphemes for a Segmenter, which cuts them into allowed punctuation, other ASCII, custom-lexicon
 * hits, dictionary phrases and single hanzi; the optional HMM may split a run of hanzi into words.
 * Single characters with several readings become targets that g2pW, when present, may override.
 * Consecutive syllables are then joined for erhua, given tone sandhi and encoded, while every
 * other segment is copied through.
 */
#include "speech/tts/frontend/mandarin/MandarinG2P.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/frontend/mandarin/MandarinBopomofoMap.h"
#include "speech/tts/frontend/mandarin/MandarinErhua.h"
#include "speech/tts/frontend/mandarin/MandarinNumberNormalizer.h"
#include "speech/tts/frontend/mandarin/MandarinPolyphoneCatalog.h"
#include "speech/tts/frontend/mandarin/MandarinToneSandhi.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Segment = MandarinG2P::Segment;

const AppLogger& logger() {
  static const AppLogger instance("MandarinG2P");
  return instance;
}

// Maps full-width and ideographic punctuation to forms in MandarinBopomofoMap::allowedPunctuation,
// with corner brackets becoming curly quotes. Every target is in that set, so after normalizeText
// these characters become punctuation segments.
const std::unordered_map<std::string_view, std::string_view>& punctuationMap() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"\uFF0C", ","},      {"\u3001", ","},      {"\u3002", "."},      {"\uFF01", "!"},      {"\uFF1F", "?"},
      {"\uFF1B", ";"},      {"\uFF1A", ":"},      {"\uFF08", "("},      {"\uFF09", ")"},      {"\uFF0F", "/"},
      {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
  };
  return table;
}

Segment literalSegment(std::string text) {
  Segment segment;
  segment.kind = Segment::Kind::literal;
  segment.text = std::move(text);
  return segment;
}

// Builds through literalSegment and then sets the kind, so text segments differ only in kind.
Segment textSegment(Segment::Kind kind, std::string text) {
  Segment segment = literalSegment(std::move(text));
  segment.kind = kind;
  return segment;
}

// readings are the dictionary's raw reading strings, which phonemize normalizes into syllables;
// hanziCount is how many characters they cover.
Segment pinyinSegment(std::vector<std::string> readings, std::int64_t hanziCount) {
  Segment segment;
  segment.kind = Segment::Kind::pinyin;
  segment.pinyin = std::move(readings);
  segment.hanziCount = hanziCount;
  return segment;
}

// The text without White_Space scalars at either end.
std::string trimmedWhiteSpace(const std::string& text) {
  // first keeps the value text.size() until a non-blank scalar is seen, and last is the byte just
  // past the latest non-blank one. E.g. " a b " gives first 1 and last 4, so "a b"; all-blank text
  // returns empty.
  std::size_t first = text.size();
  std::size_t last = 0;
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (mandarin_text::isWhiteSpace(c)) continue;
    if (first == text.size()) first = static_cast<std::size_t>(start);
    last = static_cast<std::size_t>(i);
  }
  return first == text.size() ? std::string() : text.substr(first, last - first);
}

// The segmentation of one text: the state of segment(chars:).
class Segmenter {
 public:
  // The dictionary, the lexicon and the possibly null HMM are held by reference or pointer and
  // must outlive the segmenter. Call run once, since it moves result_ out.
  Segmenter(const MandarinPinyinDict& dict, const MandarinJiebaHmm* hmm, const MandarinCustomLexicon& lexicon)
      : dict_(dict), hmm_(hmm), lexicon_(lexicon) {}

  MandarinG2P::SegmentResult run(const std::vector<std::string>& chars) {
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    // At least 2, so two-character phrase keys are still tried when the dictionary reports a
    // smaller maximum.
    const std::size_t longest = static_cast<std::size_t>(std::max<std::int64_t>(dict_.maxPhraseCharCount(), 2));
    std::string key;
    std::size_t i = 0;
    while (i < chars.size()) {
      const std::string& character = chars[i];
      const std::int32_t scalar = mandarin_text::firstScalar(character);
      const bool isPunctuation = punctuation.contains(character);
      // Allowed punctuation and any ASCII scalar end a pending hanzi run. Other ASCII piles up in
      // literal_ and reaches the output unchanged; the space is in the allowed set, so it becomes
      // a punctuation segment.
      if (isPunctuation || (scalar >= 0 && scalar <= 0x7F)) {
        flushHanziRun();
        if (isPunctuation) {
          flushLiteral();
          result_.segments.push_back(textSegment(Segment::Kind::punctuation, character));
        } else {
          literal_ += character;
        }
        ++i;
        continue;
      }
      // The custom lexicon is tried before the dictionary, so user words override dictionary
      // phrases. A lexicon word starting with an ASCII character is never matched, because the
      // branch above takes that character first.
      if (const auto match = lexicon_.longestMatch(chars, i)) {
        flushHanziRun();
        flushLiteral();
        emitLexiconHit(*match->tokens);
        i += static_cast<std::size_t>(match->length);
        continue;
      }
      const std::size_t remaining = chars.size() - i;
      bool matched = false;
      if (remaining >= 2) {
        // Tries the longest phrase first and stops at two characters, e.g. with 5 characters left
        // and a maximum of 4 it tries 4, 3 and 2.
        for (std::size_t n = std::min(remaining, longest); n >= 2 && !matched; --n) {
          key.clear();
          for (std::size_t k = i; k < i + n; ++k) key += chars[k];
          const auto found = dict_.phrases().find(key);
          if (found == dict_.phrases().end()) continue;
          flushHanziRun();
          flushLiteral();
          result_.segments.push_back(pinyinSegment(found->second, static_cast<std::int64_t>(n)));
          i += n;
          matched = true;
        }
      }
      if (matched) continue;
      // The index in chars of the run's first character; it turns a position inside the run into
      // the character position handed to g2pW.
      if (run_.empty()) runStart_ = i;
      run_.push_back(character);
      ++i;
    }
    flushHanziRun();
    flushLiteral();
    return std::move(result_);
  }

 private:
  void flushLiteral() {
    if (literal_.empty()) return;
    result_.segments.push_back(literalSegment(std::move(literal_)));
    literal_.clear();
  }

  // A hanzi run is what remains after lexicon and phrase matching. The literal is flushed first
  // because ASCII may have collected before the run began, and the output must keep the text's
  // order.
  void flushHanziRun() {
    if (run_.empty()) return;
    flushLiteral();
    std::vector<std::vector<std::string>> words;
    // With the HMM the run is joined and re-split into words; without it each character is its own
    // word and only single-character readings are used.
    if (hmm_ != nullptr) {
      std::string text;
      for (const std::string& character : run_) text += character;
      for (const std::string& word : hmm_->segment(text)) words.push_back(mandarin_text::graphemes(word));
    } else {
      for (const std::string& character : run_) words.push_back({character});
    }
    std::size_t offset = 0;
    for (const std::vector<std::string>& word : words) {
      // A word of two or more characters is looked up as a phrase; if it is not found, its
      // characters fall through to single lookups.
      if (word.size() >= 2) {
        std::string text;
        for (const std::string& character : word) text += character;
        if (const auto found = dict_.phrases().find(text); found != dict_.phrases().end()) {
          result_.segments.push_back(pinyinSegment(found->second, static_cast<std::int64_t>(word.size())));
          // offset advances here, and the continue skips the advance at the bottom, so each word
          // is counted once.
          offset += word.size();
          continue;
        }
      }
      for (std::size_t k = 0; k < word.size(); ++k) {
        const std::int32_t scalar = mandarin_text::firstScalar(word[k]);
        const auto found =
            scalar < 0 ? dict_.singles().end() : dict_.singles().find(static_cast<std::uint32_t>(scalar));
        // A character with no entry, an empty reading list or a negative first scalar is copied
        // through as a literal.
        if (found == dict_.singles().end() || found->second.empty()) {
          result_.segments.push_back(literalSegment(word[k]));
          continue;
        }
        // With several readings, the segment index and the character position (runStart_ + offset
        // + k, e.g. 5 + 3 + 1 = 9) are kept for g2pW, and the first reading stands as the default.
        if (found->second.size() >= 2) {
          result_.targets.push_back(
              {static_cast<std::int64_t>(result_.segments.size()), static_cast<std::int64_t>(runStart_ + offset + k)});
        }
        result_.segments.push_back(pinyinSegment({found->second.front()}, 1));
      }
      offset += word.size();
    }
    run_.clear();
  }

  // Keeps token order while grouping: consecutive syllable tokens become one syllables segment,
  // and consecutive bopomofo tokens become one literal segment. A bopomofo piece therefore also
  // ends the sandhi stretch in phonemize.
  void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens) {
    std::vector<Syllable> syllables;
    std::string bopomofo;
    const auto flushSyls = [&] {
      if (syllables.empty()) return;
      Segment segment;
      segment.kind = Segment::Kind::syllables;
      segment.syllables = std::move(syllables);
      result_.segments.push_back(std::move(segment));
      syllables.clear();
    };
    const auto flushBopo = [&] {
      if (bopomofo.empty()) return;
      result_.segments.push_back(literalSegment(std::move(bopomofo)));
      bopomofo.clear();
    };
    for (const MandarinCustomLexicon::Token& token : tokens) {
      if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
        flushSyls();
        bopomofo += token.bopomofo;
      } else {
        flushBopo();
        syllables.push_back(token.syllable);
      }
    }
    flushSyls();
    flushBopo();
  }

  const MandarinPinyinDict& dict_;
  const MandarinJiebaHmm* hmm_;
  const MandarinCustomLexicon& lexicon_;
  MandarinG2P::SegmentResult result_;
  // literal_ collects ASCII that is not allowed punctuation; run_ collects hanzi not yet matched.
  std::string literal_;
  std::vector<std::string> run_;
  std::size_t runStart_ = 0;
};

}  // namespace

// The dictionary and the HMM are moved behind pointers to const. Without an HMM the pointer is
// null, and runs are split per character.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

// No HMM or g2pW model is passed here, so readings come from the dictionary and the custom
// lexicon.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))), customLexicon_(std::move(customLexicon)) {}

std::string MandarinG2P::phonemize(std::string_view text) const {
  // The canonical form comes first so lexicon and dictionary keys compare alike, then numbers are
  // spelt out, then punctuation and white space are normalized. Text that is only white space ends
  // up empty and is rejected.
  const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(mandarin_text::canonical(text)));
  if (normalized.empty()) throw ZododiVavError::inputProcessingFailed("(empty input)");
  const std::vector<std::string> chars = mandarin_text::graphemes(normalized);
  SegmentResult result = segment(chars);

  // g2pW runs only when some single character has several readings. Each label it returns replaces
  // that target's dictionary pick with a bopomofoOverride segment; a target without a label keeps
  // the pick.
  if (g2pw_ && !result.targets.empty()) {
    std::vector<std::int64_t> positions;
    positions.reserve(result.targets.size());
    for (const PolyphoneTarget& target : result.targets) positions.push_back(target.charPos);
    // Any std::exception from g2pW is logged, and the dictionary picks stay instead of the input
    // failing.
    try {
      const auto labels = g2pw_->disambiguate(chars, positions);
      for (const PolyphoneTarget& target : result.targets) {
        const auto label = labels.find(target.charPos);
        if (label == labels.end()) continue;
        result.segments[static_cast<std::size_t>(target.segmentIdx)] =
            textSegment(Segment::Kind::bopomofoOverride, MandarinPolyphoneCatalog::toneDigitForm(label->second));
      }
    } catch (const std::exception& e) {
      logger().warning(std::string("g2pW disambiguation failed (") + e.what() + ") \u2014 falling back to dict pick");
    }
  }

  std::string out;
  // Gathers syllables across consecutive pinyin and syllables segments, so erhua and tone sandhi
  // see neighbouring words. Any text-like segment, including a g2pW override, ends the stretch
  // first.
  std::vector<Syllable> pending;
  const auto flushPending = [&] {
    if (pending.empty()) return;
    // Erhua merging runs before tone sandhi, so an "er" it removes takes no part in the sandhi.
    MandarinErhua::merge(pending);
    MandarinToneSandhi::apply(pending);
    for (const Syllable& syllable : pending) {
      // A syllable the tables cannot write is logged and skipped rather than failing the whole
      // text.
      if (const auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
        out += *encoded;
      } else {
        logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                         std::to_string(syllable.tone) + "'");
      }
    }
    pending.clear();
  };
  for (const Segment& segment : result.segments) {
    switch (segment.kind) {
      case Segment::Kind::pinyin:
        for (const std::string& reading : segment.pinyin)
          pending.push_back(MandarinPinyinNormalizer::normalize(reading));
        break;
      case Segment::Kind::syllables:
        pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
        break;
      case Segment::Kind::punctuation:
      case Segment::Kind::literal:
      case Segment::Kind::bopomofoOverride:
        flushPending();
        out += segment.text;
        break;
    }
  }
  flushPending();
  // Raised when every segment was dropped or empty, e.g. text whose syllables none encode.
  if (out.empty()) {
    throw ZododiVavError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) +
                                                "'");
  }
  return out;
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Checks CJK Unified Ideographs (U+4E00 to U+9FFF) and Extension A (U+3400 to U+4DBF). U8_NEXT
    // gives a negative value for ill-formed bytes, which matches neither range.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
  }
  return false;
}

// Each run of white-space graphemes becomes one space, and leading blanks are dropped because out
// is still empty; the final trim removes the space a trailing run leaves. E.g. "  你好，\n\n世界 "
// gives "你好, 世界".
std::string MandarinG2P::normalizeText(std::string_view text) {
  std::string out;
  bool inBlankRun = false;
  for (const std::string& character : mandarin_text::graphemes(text)) {
    if (mandarin_text::isWhiteSpace(mandarin_text::firstScalar(character))) {
      if (!out.empty() && !inBlankRun) out += ' ';
      inBlankRun = true;
      continue;
    }
    inBlankRun = false;
    const auto mapped = punctuationMap().find(character);
    if (mapped != punctuationMap().end()) {
      out += mapped->second;
    } else {
      out += character;
    }
  }
  return trimmedWhiteSpace(out);
}

// Builds a fresh Segmenter per call, so segment keeps no state between calls and can be const.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
  return Segmenter(*dict_, jiebaHmm_.get(), customLexicon_).run(chars);
}

}  // namespace VoxLattice
