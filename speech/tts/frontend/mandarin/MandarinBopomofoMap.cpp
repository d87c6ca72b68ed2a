/*
 * Spells one pinyin syllable in the voice's symbols by table lookup. encode first rewrites whole
 * y- and w- syllables to the bare final. It then splits off the first matching initial and adjusts
 * the final: the apical i after sibilants, ü after j, q and x, and the long forms of ui, un and iu
 * after an initial. Finally it looks up the initial and the final and appends ㄦ and a tone digit.
 * All tables are function-local statics built on first use and never changed; symbols() gathers
 * every value of the initial and final tables as a vocabulary.
 */
#include "speech/tts/frontend/mandarin/MandarinBopomofoMap.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace VoxLattice {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Keys are the 21 pinyin initials, the same 21 spellings as kInitialSearchOrder, so every initial
// encode finds has an entry here.
const Table& initialTable() {
  static const Table table = {
      {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
      {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
      {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
  };
  return table;
}

// Two-letter initials first, so that "zh" is not taken for "z".
constexpr std::array<std::string_view, 21> kInitialSearchOrder = {
    "zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x", "r", "z", "c", "s",
};

// Finals in lookup spelling (v for ü; ii and iii the apical vowels after z/c/s and zh/ch/sh/r).
const Table& finalTable() {
  static const Table table = {
      {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
      {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
      {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
      {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
      {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
      {"uo", "我"},   {"van", "元"}, {"vn", "云"},
  };
  return table;
}

// Syllables spelt with y or w, rewritten to the spelling of their final.
const Table& lookupSpellings() {
  static const Table table = {
      {"yi", "i"},      {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"}, {"yan", "ian"},
      {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
      {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"}, {"wang", "uang"},
      {"weng", "ueng"}, {"yu", "v"},      {"yue", "ve"},   {"yuan", "van"},  {"yun", "vn"},
  };
  return table;
}

// Returns the final spelling for a whole y/w syllable and the input unchanged otherwise, e.g. "yu"
// gives "v" and "ma" stays "ma".
std::string normalizePinyinForLookup(std::string_view syllable) {
  const auto found = lookupSpellings().find(syllable);
  return std::string(found == lookupSpellings().end() ? syllable : found->second);
}

// The bare i after z, c, s and after zh, ch, sh, r is an apical vowel of its own.
void sibilantIFix(std::string_view initial, std::string& final) {
  // Only the bare final i changes: "zi" takes ii and "shi" takes iii, while j, q and x before i
  // are left alone.
  if (final != "i") return;
  if (initial == "z" || initial == "c" || initial == "s") {
    final = "ii";
  } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
    final = "iii";
  }
}

}  // namespace

// Absent for an empty syllable, for a final left unknown after the initial (the "g" of "ng"), or
// for upper case, since every table key is lower case.
std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
  if (syllable.empty()) return std::nullopt;
  const std::string spelled = normalizePinyinForLookup(syllable);

  std::string_view initial;
  // The first prefix in search order wins. A spelling that starts with no initial, such as "er" or
  // the rewritten "ian", leaves initial empty, and the whole spelling becomes the final.
  for (const std::string_view candidate : kInitialSearchOrder) {
    if (spelled.starts_with(candidate)) {
      initial = candidate;
      break;
    }
  }
  std::string final = spelled.substr(initial.size());

  // The ü rewrite must come before the un expansion. For "jun", u to v gives "vn" (云). Expanding
  // un first would give "uen" and then "ven", which is not in the table.
  sibilantIFix(initial, final);
  // ju, jue, juan, jun are written with ü.
  if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

  std::string out;
  if (!initial.empty()) {
    // These shortened spellings only occur after an initial: "dui" becomes "uei" (为), "lun"
    // becomes "uen" and "liu" becomes "iou".
    if (final == "ui") {
      final = "uei";
    } else if (final == "un") {
      final = "uen";
    } else if (final == "iu") {
      final = "iou";
    }
    const auto symbol = initialTable().find(initial);
    // Cannot fail for an initial found by the search above, since both lists hold the same
    // spellings.
    if (symbol == initialTable().end()) return std::nullopt;
    out += symbol->second;
  }
  if (!final.empty()) {
    const auto symbol = finalTable().find(final);
    if (symbol == finalTable().end()) return std::nullopt;
    out += symbol->second;
  }
  if (erhua) out += "ㄦ";
  // '0' + tone gives the ASCII digit, e.g. tone 3 appends '3'; tones 0, 6 or below 1 add nothing.
  if (tone >= 1 && tone <= 5) out.push_back(static_cast<char>('0' + tone));
  if (out.empty()) return std::nullopt;
  return out;
}

// Built once from every value of the initial and final tables, with duplicates collapsed by the
// set; ㄦ is included through the final "er".
const std::set<std::string>& MandarinBopomofoMap::symbols() {
  static const std::set<std::string> characters = [] {
    std::set<std::string> out;
    for (const Table* table : {&initialTable(), &finalTable()}) {
      for (const auto& [spelling, symbol] : *table) out.emplace(symbol);
    }
    return out;
  }();
  return characters;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
  static const std::set<std::string> characters = {
      ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " ",
  };
  return characters;
}

}  // namespace VoxLattice
