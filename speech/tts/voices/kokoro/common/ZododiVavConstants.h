#pragma once
// The fixed numbers and asset names of the Kokoro voice.

#include <cstdint>
#include <string_view>

namespace VoxLattice::ZododiVavConstants {

// Every synthesised waveform and WAV.
inline constexpr int sampleRate = 24000;
// Ids put before and after the phoneme ids.
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
// Most phoneme characters one synthesis accepts, and the ids with the two wrapping ones.
inline constexpr int maxPhonemeLength = 510;
inline constexpr int maxInputTokens = 512;
// A voice pack: one row per phoneme-count bucket, 128 timbre then 128 prosody values.
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;
// Most acoustic frames one synthesis may produce.
inline constexpr int maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";

// The Mandarin front end's assets: local folders, files and where they are on the hub.
inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pRemoteRepo = "Orvellan/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";

// Names inside the hub folders: the same as the local ones.
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;

}  // namespace VoxLattice::ZododiVavConstants
