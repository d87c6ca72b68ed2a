/*
 * Loads a vocabulary from a JSON object whose values must all be strings, and turns token ids back
 * into text. The constructor keeps every name-to-text pair, plus an id-to-text entry for each name
 * that spells a decimal integer. decode() concatenates the texts of the ids it finds, skipping
 * unknown ones, and passes the result to tokenPiecesToText.
 */
#include "speech/asr-streaming/Tokenizer.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "speech/asr/ASRError.h"
#include "speech/asr/TokenText.h"

namespace VoxLattice {

namespace {

// The integer a member name spells: an optional sign, then one or more ASCII digits and
// nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimalId(const std::string& name) {
  std::size_t at = 0;
  bool negative = false;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    negative = name[0] == '-';
    at = 1;
  }
  // A bare sign or an empty name has no digits, so "+", "-" and "" give nothing.
  if (at == name.size()) return std::nullopt;
  for (std::size_t i = at; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* first = name.data() + at;
  const char* last = name.data() + name.size();
  // The digits are already checked, so from_chars fails only when the magnitude exceeds 64
  // unsigned bits, as a 25-digit name would; leading zeros are read normally, so "007" gives 7.
  const auto [end, error] = std::from_chars(first, last, magnitude);
  if (error != std::errc() || end != last) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    // "9223372036854775807" is the largest accepted positive name, and one more is rejected here.
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open may leave errno at 0; ENOENT is then reported so the error always carries a
    // nonzero code.
    const int code = errno != 0 ? errno : ENOENT;
    throw std::filesystem::filesystem_error("Cannot read vocabulary file", path,
                                            std::error_code(code, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets only eofbit; badbit means the read itself failed partway.
  if (in.bad())
    throw std::filesystem::filesystem_error("Cannot read vocabulary file", path,
                                            std::make_error_code(std::errc::io_error));
  return text;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  // Member order as in the file, so that the first of two names for one id wins.
  const auto json = nlohmann::ordered_json::parse(readFile(vocabPath));
  if (!json.is_object())
    throw ASRError::processingFailed("Invalid vocabulary file " + vocabPath.string() + ": not a JSON object");
  std::map<std::string, std::string> vocab;
  std::map<std::int64_t, std::string> idToToken;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string())
      throw ASRError::processingFailed("Invalid vocabulary file " + vocabPath.string() + ": the value of \"" + name +
                                       "\" is not a text");
    const auto& text = value.get_ref<const std::string&>();
    vocab.emplace(name, text);
    // A sign and leading zeros still give an id, so "007", "+7" and "7" all map to 7 and emplace
    // keeps the first of them; names that are not integers stay only in vocab.
    if (const auto id = decimalId(name)) idToToken.emplace(*id, text);
  }
  vocab_ = std::move(vocab);
  idToToken_ = std::move(idToToken);
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string joined;
  for (const int id : ids) {
    // Each id is looked up among the 64-bit keys; an id with no entry adds nothing, so unknown ids
    // are silently left out of the text.
    const auto it = idToToken_.find(id);
    if (it != idToToken_.end()) joined += it->second;
  }
  return tokenPiecesToText(std::move(joined));
}

}  // namespace VoxLattice
