/*
 * Builds the polyphone classifier's character tokenizer from a vocabulary file and encodes
 * characters into fixed-length BERT inputs. load validates the file, numbers its lines from 0, and
 * hands the map to the constructor, which resolves the four special ids once. encode frames the
 * kept characters between [CLS] and [SEP], maps unknown ones to [UNK], and pads the ids and mask
 * to maxLength.
 */
#include "speech/tts/frontend/mandarin/MandarinBertTokenizer.h"

#include <algorithm>
#include <limits>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
  return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
  return LoadError(Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty");
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab)
    : vocab_(std::move(vocab)) {
  const auto id = [&](const char* token) {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
    return found->second;
  };
  // This order decides which token is reported when several are missing.
  clsId_ = id("[CLS]");
  sepId_ = id("[SEP]");
  padId_ = id("[PAD]");
  unkId_ = id("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
  const std::vector<std::uint8_t> bytes = mandarin_text::readFile(vocabFile);
  const std::string text(bytes.begin(), bytes.end());
  if (!TtsText::isValidUtf8(text))
    throw std::runtime_error("BERT vocab at " + vocabFile.string() + " is not valid UTF-8");
  std::vector<std::string> lines = mandarin_text::lines(text);
  // A final line feed leaves an empty last line; dropping it keeps ids equal to line numbers,
  // while blank lines elsewhere stay as tokens.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::runtime_error("BERT vocab at " + vocabFile.string() + " has too many lines");
  }
  std::unordered_map<std::string, std::int32_t> vocab;
  // Assignment overwrites, so a token repeated later takes the later line's id.
  for (std::size_t i = 0; i < lines.size(); ++i) vocab[std::move(lines[i])] = static_cast<std::int32_t>(i);
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::int64_t maxLength) const {
  const std::int64_t length = std::max<std::int64_t>(maxLength, 2);
  // Leaves room for the two frame tokens; with maxLength 4 and four characters, two are kept.
  const std::size_t kept = std::min(chars.size(), static_cast<std::size_t>(length - 2));
  Encoded out;
  out.inputIds.reserve(static_cast<std::size_t>(length));
  out.inputIds.push_back(clsId_);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto found = vocab_.find(chars[i]);
    out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    out.tokenPositionForChar.push_back(static_cast<std::int64_t>(i) + 1);
  }
  out.inputIds.push_back(sepId_);
  // The mask is 1 over [CLS], the kept tokens and [SEP]; the padding then extends it with 0.
  out.attentionMask.assign(out.inputIds.size(), 1);
  out.inputIds.resize(static_cast<std::size_t>(length), padId_);
  out.attentionMask.resize(static_cast<std::size_t>(length), 0);
  out.tokenTypeIds.assign(static_cast<std::size_t>(length), 0);
  return out;
}

}  // namespace VoxLattice
