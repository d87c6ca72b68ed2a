/*
 * Reads a byte-pair-encoding tokenizer from tokenizer.json and encodes text to token ids. load
 * parses the file under a size cap, checks the BPE model fields, and fills vocab, merges and
 * addedTokens, then builds ranks_ from the merges. encode lower-cases and composes the text, marks
 * word starts and splits it into graphemes. It then merges the lowest-ranked adjacent pair again
 * and again until no pair has a rank, and maps each symbol to an id with fallbacks. CtcTokenizer
 * wraps a loaded BpeTokenizer, turns any load failure into its own error, and finds a default
 * folder from XDG_DATA_HOME or HOME.
 */
#include "speech/vocabulary/BpeTokenizer.h"

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/files/RegularFile.h"
#include "speech/vocabulary/CtcTokenText.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {
namespace {

// 64 MiB.
constexpr std::size_t kMaxTokenizerBytes = std::size_t{64} << 20;

BpeTokenizerError missingField(const std::string& name) {
  return {BpeTokenizerError::Kind::missingField, "Missing required field: " + name};
}

}  // namespace

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
  const auto file = folder / "tokenizer.json";
  // Checked first so that a missing file gives fileNotFound rather than a read error.
  if (!std::filesystem::exists(file)) {
    throw BpeTokenizerError(BpeTokenizerError::Kind::fileNotFound, "tokenizer.json not found at " + file.string());
  }
  // Throws platform::files::FileReadError for a folder, a device, a FIFO or an
  // over-large file in its place.
  const nlohmann::json root = nlohmann::json::parse(platform::files::readRegularFile(file, kMaxTokenizerBytes));
  if (!root.is_object()) {
    throw BpeTokenizerError(BpeTokenizerError::Kind::invalidJSON, "Invalid JSON: Root is not a dictionary");
  }
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw missingField("model.type");
  if (type->get<std::string>() != "BPE") {
    throw BpeTokenizerError(BpeTokenizerError::Kind::unsupportedTokenizerType,
                            "Unsupported tokenizer type: " + type->get<std::string>() + ". Only 'BPE' is supported.");
  }
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw missingField("model.vocab");
  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw missingField("model.merges");

  auto tokenizer = std::make_shared<BpeTokenizer>();
  for (const auto& [token, id] : vocab->items()) {
    // Any non-integer id is reported with the missingField kind.
    if (!id.is_number_integer()) throw missingField("model.vocab");
    tokenizer->vocab[token] = id.get<std::int64_t>();
  }
  for (const auto& entry : *merges) {
    if (!entry.is_string()) throw missingField("model.merges");
    const std::string rule = entry.get<std::string>();
    // Split at the first space that has something before it.
    const size_t first = rule.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t space = rule.find(' ', first);
    // Rules with nothing after the space, such as "ab" or "ab ", are skipped; "a b c" gives "a"
    // and "b c".
    if (space == std::string::npos || space + 1 >= rule.size()) continue;
    tokenizer->merges.emplace_back(rule.substr(0, space), rule.substr(space + 1));
  }
  if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& entry : *added) {
      // Malformed added-token entries are skipped quietly, unlike vocab entries.
      if (!entry.is_object()) continue;
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) continue;
      tokenizer->addedTokens[content->get<std::string>()] = id->get<std::int64_t>();
    }
  }
  for (size_t rank = 0; rank < tokenizer->merges.size(); ++rank) {
    const auto& [left, right] = tokenizer->merges[rank];
    // try_emplace keeps the first rank of a repeated pair; canonical keys let composed and
    // decomposed rules match alike.
    tokenizer->ranks_.try_emplace({unicode::canonical(left), unicode::canonical(right)}, rank);
  }
  return tokenizer;
}

std::vector<std::int64_t> BpeTokenizer::encode(const std::string& text, bool) const {
  std::string prepared = unicode::compatibilityComposed(unicode::lowercased(text));
  // Example: "a b" becomes "▁a▁b". Only the space byte is replaced, so each space in a run gives
  // its own mark and tabs stay as they are.
  std::string marked(kWordStartMark);
  for (char c : prepared) {
    if (c == ' ') {
      marked += kWordStartMark;
    } else {
      marked += c;
    }
  }
  // Graphemes, not bytes, are the starting symbols.
  std::vector<std::string> symbols = unicode::graphemes(marked);
  std::vector<std::string> keys;  // canonical forms, for rank lookups
  for (;;) {
    // Empty text still leaves one symbol, the mark, so the result is never empty.
    if (symbols.size() < 2) break;
    keys.clear();
    // Recomputed each round because merging changes the symbols.
    for (const auto& symbol : symbols) keys.push_back(unicode::canonical(symbol));
    std::optional<size_t> bestRank;
    std::pair<std::string, std::string> bestPair;
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      const auto found = ranks_.find({keys[i], keys[i + 1]});
      if (found == ranks_.end()) continue;
      // The lowest rank wins; when ranks are equal, the strict comparison keeps the leftmost pair.
      if (!bestRank || found->second < *bestRank) {
        bestRank = found->second;
        bestPair = found->first;
      }
    }
    if (!bestRank) break;
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size();) {
      // Merges every non-overlapping occurrence from left to right in one pass; for example, three
      // "a" symbols with the rule (a, a) become "aa" and "a".
      if (i + 1 < symbols.size() && keys[i] == bestPair.first && keys[i + 1] == bestPair.second) {
        merged.push_back(symbols[i] + symbols[i + 1]);
        i += 2;
      } else {
        merged.push_back(symbols[i]);
        i += 1;
      }
    }
    symbols = std::move(merged);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    // Lookups use the raw symbol, not its canonical form. Added tokens come before vocab; unknown
    // symbols fall back to "<unk>" in added tokens, then in vocab, then to 0.
    if (auto it = addedTokens.find(symbol); it != addedTokens.end()) {
      ids.push_back(it->second);
    } else if (auto v = vocab.find(symbol); v != vocab.end()) {
      ids.push_back(v->second);
    } else if (auto unk = addedTokens.find("<unk>"); unk != addedTokens.end()) {
      ids.push_back(unk->second);
    } else if (auto vunk = vocab.find("<unk>"); vunk != vocab.end()) {
      ids.push_back(vunk->second);
    } else {
      ids.push_back(0);
    }
  }
  return ids;
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
  // Checked here so that a missing file is reported as tokenizerNotFound instead of being wrapped
  // below.
  if (!std::filesystem::exists(folder / "tokenizer.json")) {
    throw CtcTokenizerError(CtcTokenizerError::Kind::tokenizerNotFound,
                            "tokenizer.json not found at " + folder.string());
  }
  try {
    // The constructor is private, so make_shared cannot be used. Any std::exception, parse errors
    // and BpeTokenizerError included, becomes initializationFailed.
    return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(folder)));
  } catch (const std::exception& error) {
    throw CtcTokenizerError(CtcTokenizerError::Kind::initializationFailed,
                            std::string("Failed to initialize HuggingFace tokenizer: ") + error.what());
  }
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
  std::filesystem::path dataHome;
  // XDG_DATA_HOME is used only when it is an absolute path; otherwise a non-empty HOME gives
  // ~/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dataHome = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw CtcTokenizerError(CtcTokenizerError::Kind::applicationSupportNotFound,
                            "Application Support directory not found");
  }
  return dataHome / "VoxLattice" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(defaultModelDirectory()); }

}  // namespace VoxLattice
