#pragma once
// Small grapheme-to-phoneme models for tests: the English pair with its vocabulary and
// the multilingual byte-level pair, written as the files the models read.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeEnglishG2PFiles(dir.path(), {{"a", 5}, {"b", 6}}, {{5, "æ"}, {6, "b"}});
//   // G2PModel(dir.path()).phonemize("ab") -> {"æ", "b"}
//
// The copying English decoder answers at position p the encoder's input id p + 1, so a
// word comes back one character per step, then the end id (2): "id_to_phoneme" decides
// the phonemes. It checks what the caller must send (decoder ids equal to the encoder
// ids so far, positions 2 ... n+1, the causal mask); a wrong input turns every score to
// 0, so token 0 wins each step and the word comes back empty after 64 steps.
// The echoing multilingual decoder answers the encoder's input ids (bytes + 3, prompt
// included) in order, then 1; it checks the decoder ids (0 first) and the attention
// mask the same way.
// A scripted decoder of either kind answers token script[p] at position p, whatever it
// is given (a script shorter than the steps is continued with its last token).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace voxl::testing {

// Ids of the English models' vocabulary: logits have this many scores.
inline constexpr int kEnglishG2PVocabularySize = 64;

// "g2p_vocab.json" with the two maps (and no special ids: 1, 2 and 3 apply).
std::string englishG2PVocabJson(const std::map<std::string, int>& graphemeToId,
                                const std::map<int, std::string>& idToPhoneme);

// Writes "g2p_vocab.json", "G2PEncoder.mlmodelc" and the copying "G2PDecoder.mlmodelc".
void writeEnglishG2PFiles(const std::filesystem::path& folder, const std::map<std::string, int>& graphemeToId,
                          const std::map<int, std::string>& idToPhoneme);
// Replaces "G2PDecoder.mlmodelc" with a scripted one.
void writeScriptedEnglishG2PDecoder(const std::filesystem::path& folder, std::vector<std::int32_t> script);

// Writes "MultilingualG2PEncoder.mlmodelc" and the echoing "MultilingualG2PDecoder.mlmodelc".
void writeMultilingualG2PFiles(const std::filesystem::path& folder);
// Replaces "MultilingualG2PDecoder.mlmodelc" with a scripted one (ids: bytes + 3, 1 end).
void writeScriptedMultilingualG2PDecoder(const std::filesystem::path& folder, std::vector<std::int32_t> script);

}  // namespace voxl::testing
