#pragma once
// For tests: a character-level CTC tokenizer folder — the word mark U+2581 is id 0,
// "a".."z" are 1..26 and "<unk>" 27 (a CTC vocabulary of 29 with the blank at 28).

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/vocabulary/BpeTokenizer.h"
#include "speech/vocabulary/CtcTokenText.h"

namespace VoxLattice::testing {

inline std::shared_ptr<const CtcTokenizer> letterTokenizer(const std::filesystem::path& folder) {
  nlohmann::json vocab;
  vocab[std::string(kWordStartMark)] = 0;
  for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i + 1;
  vocab["<unk>"] = 27;
  nlohmann::json root;
  root["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}};
  std::ofstream(folder / "tokenizer.json") << root.dump();
  return CtcTokenizer::load(folder);
}

}  // namespace VoxLattice::testing
