/*
 * Holds the fixed numbers of the Magpie voice model and the names of the files in its repository
 * folder, as compile-time constants plus small functions that build numbered file names.
 */
#pragma once
// The fixed numbers and file names of the Magpie voice.
//
//   MagpieConstants::Files::speakerEmbedding(3);               // "speaker_3.npy"
//   MagpieConstants::Files::LocalTransformer::outProjWeight(3); // "out_proj_3_weight.npy"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace VoxLattice::MagpieConstants {

inline constexpr int audioSampleRate = 22050;
// At 22050 samples per second, one frame of 1024 samples lasts about 46 ms. A chunk of 220 frames
// therefore lasts about 10.2 s.
inline constexpr int codecSamplesPerFrame = 1024;
inline constexpr float peakTarget = 0.9f;
inline constexpr int dModel = 768;
inline constexpr int numDecoderLayers = 12;
inline constexpr int numHeads = 12;
// numHeads × headDim equals dModel, 12 × 64 = 768.
inline constexpr int headDim = 64;
inline constexpr int maxCacheLength = 512;
inline constexpr int maxTextLength = 256;
inline constexpr int numCodebooks = 8;
// The special ids from 2016 to 2023 below lie within this count, at the top of each codebook's
// range.
inline constexpr int numCodesPerCodebook = 2024;
inline constexpr int maxNanocodecFrames = 256;
inline constexpr std::int32_t audioBosId = 2016;
inline constexpr std::int32_t audioEosId = 2017;
// Never sampled; the end-of-sequence code is not among them.
inline constexpr std::array<std::int32_t, 7> forbiddenAudioIds = {2016, 2018, 2019, 2020, 2021, 2022, 2023};
// Each speaker embedding in the constants bundle holds 110 × 768 = 84480 values.
inline constexpr int speakerContextLength = 110;
inline constexpr int numSpeakers = 5;
inline constexpr int localTransformerDim = 256;
inline constexpr int localTransformerFfnDim = 1024;
inline constexpr int localTransformerMaxPositions = 10;
inline constexpr int maxSteps = 500;
inline constexpr int minFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr int defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;
inline constexpr std::string_view huggingFaceRepo = "Orvellan/magpie-tts-multilingual-357m-coreml";

// Files and folders of the local repository folder; the .npy and .json files lie in
// its "constants" folder.
namespace Files {
// The .mlmodelc entries are compiled Core ML model folders at the repository root, not in
// "constants".
inline constexpr std::string_view textEncoder = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefill = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStep = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view constantsDir = "constants";
inline constexpr std::string_view constantsJson = "constants.json";
inline constexpr std::string_view tokenizerMetadataJson = "tokenizer_metadata.json";
inline constexpr std::string_view localTransformerDir = "local_transformer";
inline constexpr std::string_view tokenizerDir = "tokenizer";
// The index is written in plain decimal without padding, so index 12 gives "speaker_12.npy".
inline std::string speakerEmbedding(int index) { return "speaker_" + std::to_string(index) + ".npy"; }
inline std::string audioEmbedding(int codebook) { return "audio_embedding_" + std::to_string(codebook) + ".npy"; }

// Inside "local_transformer".
namespace LocalTransformer {
inline constexpr std::string_view inProjWeight = "in_proj_weight.npy";
inline constexpr std::string_view inProjBias = "in_proj_bias.npy";
inline constexpr std::string_view posEmb = "pos_emb.npy";
inline constexpr std::string_view norm1Weight = "norm1_weight.npy";
inline constexpr std::string_view norm2Weight = "norm2_weight.npy";
inline constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
inline constexpr std::string_view saOWeight = "sa_o_weight.npy";
inline constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
inline constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";
// Each codebook has its own output projection weight and bias file, numbered like the audio
// embeddings.
inline std::string outProjWeight(int codebook) { return "out_proj_" + std::to_string(codebook) + "_weight.npy"; }
inline std::string outProjBias(int codebook) { return "out_proj_" + std::to_string(codebook) + "_bias.npy"; }
}  // namespace LocalTransformer
}  // namespace Files

}  // namespace VoxLattice::MagpieConstants
