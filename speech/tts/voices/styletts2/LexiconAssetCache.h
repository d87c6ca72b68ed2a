#pragma once
// The English pronunciation lexicon "us_lexicon_cache.json": word -> phoneme tokens, in a
// lower-case map ("lower") and a case-sensitive map ("caseSensitive"), keeping only the
// tokens the consuming voice can encode. Calls run one at a time.
//
//   LexiconAssetCache cache;
//   cache.ensureLoaded(kokoroFolder, allowedTokens);
//   auto [word, caseSensitive] = cache.lexicons();

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class LexiconAssetCache {
 public:
  using Lexicon = std::map<std::string, std::vector<std::string>>;

  struct Lexicons {
    Lexicon word;           // lower-case words
    Lexicon caseSensitive;  // words as capitalised
  };

  static constexpr const char* fileName = "us_lexicon_cache.json";

  // Returns at once when loaded with a non-empty case-sensitive map. Otherwise reads
  // `kokoroDirectory`/us_lexicon_cache.json, keeps in every entry the tokens of
  // `allowedTokens` (entries stay, also when emptied) and stores both maps. Throws
  // TTSError::processingFailed: a missing file or a "lower" object without entries
  // (state unchanged), or an unreadable or malformed file (both maps cleared).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);

  // Copies of the current maps (empty before a successful load).
  Lexicons lexicons() const;
  bool isLoaded() const;

 private:
  const AppLogger logger_{"LexiconAssetCache"};
  mutable std::mutex mutex_;
  Lexicon wordToPhonemes_;
  Lexicon caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
};

}  // namespace VoxLattice
