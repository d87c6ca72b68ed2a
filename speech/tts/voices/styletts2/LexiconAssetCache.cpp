/*
 * Loads the English lexicon file into two word-to-token maps, with one mutex so calls run one at a
 * time. ensureLoaded parses the JSON, decodes "lower" and "caseSensitive", and strips tokens
 * outside the allowed set. Only then does it replace the stored maps, which lexicons and isLoaded
 * read under the same lock.
 */
#include "speech/tts/voices/styletts2/LexiconAssetCache.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "speech/tts/voices/styletts2/TTSError.h"

namespace VoxLattice {
namespace {

using Lexicon = LexiconAssetCache::Lexicon;

// Throws std::runtime_error when the member is absent or is not an object. A value that is not an
// array of strings throws from the JSON library's get. ensureLoaded catches both.
Lexicon decodeMap(const nlohmann::json& object, const char* member) {
  const auto found = object.find(member);
  if (found == object.end()) throw std::runtime_error(std::string("missing member \"") + member + "\"");
  if (!found->is_object()) throw std::runtime_error(std::string("member \"") + member + "\" is not an object");
  Lexicon map;
  for (const auto& [word, tokens] : found->items()) map[word] = tokens.get<std::vector<std::string>>();
  return map;
}

// Removes disallowed tokens but never removes entries, so a word whose tokens are all disallowed
// stays with an empty list.
Lexicon filtered(Lexicon map, const std::set<std::string>& allowed) {
  for (auto& [word, tokens] : map)
    std::erase_if(tokens, [&](const std::string& token) { return !allowed.contains(token); });
  return map;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string>& allowedTokens) {
  const std::lock_guard lock(mutex_);
  // The reload is skipped only when the case-sensitive map is non-empty. A load that left that map
  // empty reads the file again on every call.
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  const std::filesystem::path file = kokoroDirectory / fileName;
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  }
  Lexicon lower;
  Lexicon caseSensitive;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json object = nlohmann::json::parse(text);
    if (!object.is_object()) throw std::runtime_error("the file is not a JSON object");
    lower = filtered(decodeMap(object, "lower"), allowedTokens);
    caseSensitive = filtered(decodeMap(object, "caseSensitive"), allowedTokens);
  } catch (const std::exception& error) {
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
  }
  // Filtering keeps every entry, so this fails only when "lower" has no members. It runs outside
  // the try, so the earlier maps and the loaded flag stay as they were.
  if (lower.empty())
    throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  isLoaded_ = true;
  logger_.info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
  const std::lock_guard lock(mutex_);
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
  const std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace VoxLattice
