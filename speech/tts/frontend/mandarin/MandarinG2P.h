#pragma once
// Chinese text to the phoneme string of the Mandarin voice: bopomofo syllables, each
// followed by its tone digit, with punctuation and untranslatable text passed through.
//
//   MandarinG2P g2p(MandarinPinyinDict::load(singles, phrases), std::nullopt, nullptr);
//   g2p.phonemize("你好。");  // "ㄋㄧ2ㄏㄠ3."
//
// In order: numbers to hanzi, punctuation to ASCII and white space runs to one blank,
// segmentation (user lexicon, longest dictionary phrase, then runs of remaining
// characters read one by one or cut into words by the HMM), the polyphone classifier
// for characters with several readings, erhua, tone sandhi, bopomofo. Erhua and sandhi
// run over consecutive dictionary and lexicon syllables and stop at punctuation,
// literal text and classifier readings.
//
// A value: copies share the (read-only) dictionary, segmenter and classifier; the
// classifier serialises its own calls. Failures are ZododiVavError::inputProcessingFailed;
// a failing classifier is logged and the dictionary readings are kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/frontend/mandarin/MandarinCustomLexicon.h"
#include "speech/tts/frontend/mandarin/MandarinG2pwModel.h"
#include "speech/tts/frontend/mandarin/MandarinJiebaHmm.h"
#include "speech/tts/frontend/mandarin/MandarinPinyinDict.h"
#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

namespace VoxLattice {

class MandarinG2P {
 public:
  struct Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind = Kind::literal;
    std::vector<std::string> pinyin;                            // pinyin: readings as the dictionary holds them
    std::int64_t hanziCount = 0;                                // pinyin: characters covered
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables (user lexicon)
    std::string text;  // punctuation, literal, bopomofoOverride: copied to the output

    bool operator==(const Segment&) const = default;
  };

  struct PolyphoneTarget {
    std::int64_t segmentIdx = 0;  // the one-character pinyin segment with the default reading
    std::int64_t charPos = 0;     // the character's index in the normalised text

    bool operator==(const PolyphoneTarget&) const = default;
  };

  struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
  };

  MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
              std::shared_ptr<MandarinG2pwModel> g2pw);
  MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

  const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
  void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

  const MandarinPinyinDict& dict() const { return *dict_; }
  bool hasJiebaHmm() const { return jiebaHmm_ != nullptr; }
  bool hasG2pw() const { return g2pw_ != nullptr; }

  // Throws ZododiVavError::inputProcessingFailed: "(empty input)" when nothing is left
  // after normalisation, "Mandarin G2P produced no phonemes for input '<text>'" when
  // nothing reached the output.
  std::string phonemize(std::string_view text) const;

  // A scalar in U+4E00-U+9FFF or U+3400-U+4DBF.
  static bool looksLikeHanzi(std::string_view text);

  // Fullwidth and ideographic punctuation to ASCII (corner brackets to curly quotes),
  // each run of white space to one blank, trimmed.
  static std::string normalizeText(std::string_view text);
  // The segments of normalised text split into characters.
  SegmentResult segment(const std::vector<std::string>& chars) const;

 private:
  std::shared_ptr<const MandarinPinyinDict> dict_;
  std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
  std::shared_ptr<MandarinG2pwModel> g2pw_;
  MandarinCustomLexicon customLexicon_;
};

}  // namespace VoxLattice
